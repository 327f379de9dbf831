"""A test run apart from the machine's other tests: in namespaces of its own
where we may make them (a network namespace keeps a fixed port such as the
hub's to the run; a mount namespace lets it give the X sockets a private
folder), under a private session bus (support.session_bus) that is stopped
when the run ends."""
import os
import subprocess

from support.session_bus import SessionBus


def may_unshare(*flags):
    """Whether this process may make the namespaces of unshare's flags
    ("-n", "-m", ...)."""
    return subprocess.run(["unshare", *flags, "true"], capture_output=True).returncode == 0


def run_with_session_bus(argv, env=None, unshare=(), bus_folder=None, timeout=None):
    """Runs argv (in the namespaces of `unshare`, when given) with a private
    session bus of its own; returns its exit code. env: the run's
    environment (default: this process's), also the bus's; bus_folder: where
    the bus's socket goes (default: a folder of its own)."""
    base = dict(os.environ if env is None else env)
    bus = SessionBus(bus_folder, base)
    try:
        prefix = ["unshare", *unshare, "--"] if unshare else []
        return subprocess.run(prefix + list(argv), env=bus.env(base), timeout=timeout).returncode
    finally:
        bus.close()


def loopback_up():
    """Inside a network namespace of our own: the loopback comes up, so the
    run has 127.0.0.1 to itself. Elsewhere it fails harmlessly."""
    return subprocess.run(["ip", "link", "set", "lo", "up"], capture_output=True).returncode == 0


def private_x_sockets():
    """Inside a mount namespace of our own: a private folder for the X
    sockets, so that no other X server on this machine, whatever display
    number it takes, can meet ours. Elsewhere it fails harmlessly."""
    return subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=1777", "tmpfs", "/tmp/.X11-unix"],
                          capture_output=True).returncode == 0
