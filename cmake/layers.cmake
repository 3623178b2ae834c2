# The layers of the native code and what each may include: the one table
# that both the build (CMakeLists.txt: the include views and the links of
# the libraries) and the include checker (check_layers.cmake) read.
#
# KEST_LAYERS lists the folders bottom first; KEST_LAYER_USES_<folder> names
# the folders below it whose headers it may include (its own it always may).
set(KEST_LAYERS arch encoder formats python)
set(KEST_LAYER_USES_arch "")
set(KEST_LAYER_USES_encoder "")
set(KEST_LAYER_USES_formats encoder arch)
set(KEST_LAYER_USES_python formats encoder arch)
