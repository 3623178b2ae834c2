// The `kest` command. It starts its Python half, .kest.py beside it, with
// the interpreter that the installer wrote on .kest.py's first line, and
// without the interpreter's site (-S): importing site and running a site's
// .pth files costs about as much as the whole run on a small file, and the
// command needs none of it (.kest.py puts its own site-packages on the
// path). A program rather than a shell script: starting a shell costs a
// small file's run more than this program's exec does. If .kest.py's first
// line names no plain path, .kest.py is started as it stands. The program
// itself is found as the system started it (on Linux, /proc/self/exe: links
// resolved, so a link to the installed one finds .kest.py beside the
// installed one), else from argv[0] and the PATH. A Ctrl-C before the
// interpreter has started ends this program silently, with status 130.
//
// Plain C calls only: no exceptions, no C++ library, so that nothing but
// the C library is loaded before the interpreter.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

constexpr char HALF[] = "/.kest.py";

// The directory this program is in, into dir (PATH_MAX bytes); false if
// it cannot be told.
bool own_directory(const char *argv0, char *dir) {
    ssize_t n = readlink("/proc/self/exe", dir, PATH_MAX - 1);
    if (n > 0) {
        dir[n] = '\0';
    } else if (strchr(argv0, '/')) {
        if (!realpath(argv0, dir)) return false;
    } else {
        // Started through the PATH: the first entry that holds it.
        const char *path = getenv("PATH");
        char candidate[PATH_MAX];
        bool found = false;
        while (path && *path && !found) {
            const char *end = strchr(path, ':');
            size_t len = end ? size_t(end - path) : strlen(path);
            int w = snprintf(candidate, sizeof candidate, "%.*s/%s", int(len), len ? path : ".", argv0);
            found = w > 0 && size_t(w) < sizeof candidate && access(candidate, X_OK) == 0 &&
                    realpath(candidate, dir);
            path = end ? end + 1 : nullptr;
        }
        if (!found) return false;
    }
    char *slash = strrchr(dir, '/');
    if (!slash) return false;
    *slash = '\0';
    return true;
}

// The interpreter named on the first line of the file at path ("#!/..."
// with no blank in it), into interpreter (PATH_MAX bytes); false if the
// file cannot be read; an empty interpreter if the line names none.
bool first_line_interpreter(const char *path, char *interpreter) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char line[PATH_MAX + 3];
    ssize_t n;
    do {
        n = read(fd, line, sizeof line - 1);
    } while (n < 0 && errno == EINTR);
    close(fd);
    if (n < 0) return false;
    line[n] = '\0';
    interpreter[0] = '\0';
    size_t len = strcspn(line, "\n");
    line[len] = '\0';
    if (len < sizeof line - 1 && strncmp(line, "#!/", 3) == 0 && !strpbrk(line, " \t"))
        memcpy(interpreter, line + 2, len - 1);
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    char dir[PATH_MAX], half[PATH_MAX + sizeof HALF], interpreter[PATH_MAX + 3];
    const char *me = argc > 0 ? argv[0] : "kest";
    if (!own_directory(me, dir) || snprintf(half, sizeof half, "%s%s", dir, HALF) >= int(sizeof half) ||
        !first_line_interpreter(half, interpreter)) {
        fprintf(stderr, "kest: cannot find .kest.py, the command's Python half, beside %s\n", me);
        return 1;
    }
    // The interpreter, -S, .kest.py and the command's own arguments.
    char **args = static_cast<char **>(calloc(size_t(argc) + 3, sizeof(char *)));
    if (!args) {
        fprintf(stderr, "kest: out of memory\n");
        return 1;
    }
    int i = 0;
    if (interpreter[0]) {
        args[i++] = interpreter;
        args[i++] = const_cast<char *>("-S");
    }
    args[i++] = half;
    for (int k = 1; k < argc; ++k) args[i++] = argv[k];
    execv(args[0], args);
    fprintf(stderr, "kest: cannot start %s: %s\n", args[0], strerror(errno));
    return 127;
}
