#include <pybind11/pybind11.h>

#include <memory>

#include "compressobj.h"
#include "encoder/stream.h"

namespace py = pybind11;

PYBIND11_MODULE(kest, m) {
    using kest::kest_compressobj;
    kest_compressobj::count_forks();
    py::class_<kest_compressobj, std::shared_ptr<kest_compressobj>>(m, "compressobj")
        .def(py::init<int, int>(), py::arg("level") = 1, py::arg("format") = int(kest::KEST_FMT_DEFLATE))
        .def("compress", &kest_compressobj::compress, py::arg("obj"))
        .def("flush", &kest_compressobj::flush);
    m.attr("KEST_FMT_GZIP") = int(kest::KEST_FMT_GZIP);
    m.attr("KEST_FMT_ZLIB") = int(kest::KEST_FMT_ZLIB);
    m.attr("KEST_FMT_DEFLATE") = int(kest::KEST_FMT_DEFLATE);
}
