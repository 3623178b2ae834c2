#!python
# The `kest` command's Python half, installed as .kest.py beside the `kest`
# program, which starts it without the interpreter's site (python -S); run
# by itself it works the same, site and all. Not the installer's usual
# wrapper, which imports re before anything else (that alone costs more than
# a run on a small file) and leaves Ctrl-C to the interpreter until the
# command takes it over. Here the signals that end a run are held back from
# the first line on; the command releases them once it can stop cleanly for
# them.
import _signal

held = _signal.pthread_sigmask(_signal.SIG_BLOCK, {_signal.SIGINT, _signal.SIGTERM, _signal.SIGHUP})

import sys  # noqa: E402

if sys.flags.no_site:
    # Started without site: the installation this file belongs to is found
    # from where it is (sys.path[0], its own directory with links resolved):
    # <prefix>/bin beside <prefix>/lib/pythonX.Y/site-packages, as in a
    # virtual environment, a --user install and a plain prefix. It goes
    # last, where site would have put it. Any other layout (a distribution's
    # dist-packages, an editable install) gets the whole of site after all.
    # As few statements as will do: this file is compiled at every start.
    import posix
    _place = None
    if not sys.flags.safe_path and sys.path and sys.path[0][:1] == "/":
        for _lib in dict.fromkeys((sys.platlibdir, "lib")):
            _try = "%s/%s/python%d.%d/site-packages" % (sys.path[0].rpartition("/")[0], _lib, *sys.version_info[:2])
            if posix.access(_try + "/kest_cli/__init__.py", posix.F_OK):
                _place = _try
                break
    if _place is None:
        import site
        site.main()
    else:
        # The script's own directory holds no module of the command's.
        sys.path[0:1] = []
        sys.path.append(_place)

from kest_cli import program  # noqa: E402

sys.exit(program(held))
