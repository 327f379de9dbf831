"""What every test and benchmark that needs a service shares: processes with
deadlines, the audio server, a private PipeWire graph, a virtual X display, a
session bus, headless Wayland compositors and a real XFCE session. Each
starter gives its service folders, sockets and displays of its own, waits for
it with a deadline and stops only what it started, also when the test fails.

CTest puts this folder's parent on PYTHONPATH (orvane_python_test in
cmake/Testing.cmake); by hand:

    PYTHONPATH=tests python3 tests/streaming/streaming_test.py ...
"""
