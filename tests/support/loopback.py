"""Loopback peers for the Python scripts of the tests and benchmarks: a free port, the
wait for a listener or any other condition, a line to the program's socket, and an nginx
of our own in a work folder (127.0.0.1 only)."""
import json
import os
import pwd
import socket
import subprocess
import time


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                return
        except OSError:
            time.sleep(0.05)  # bounded by the deadline
    raise RuntimeError("nothing listens on 127.0.0.1:%d" % port)


def wait_for(predicate, what, timeout=20, step=0.05):
    """The predicate's first true value, polled every `step` seconds until the deadline."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(step)  # polling, bounded by the deadline


def unix_line(path, message, timeout=20):
    """`message` as one JSON line to the Unix socket at `path`, the way the browser's host
    sends it; the reply line's bytes (b"" when the other end closed without one)."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(timeout)
        s.connect(path)
        s.sendall((json.dumps(message) + "\n").encode())
        reply = b""
        while not reply.endswith(b"\n"):
            chunk = s.recv(65536)
            if not chunk:
                break
            reply += chunk
    return reply


def start_nginx(work, servers, ports, workers=1, head=""):
    """nginx with its pid, logs and temporary files in `work`; `servers` is the text of
    the http block's server blocks, `head` goes before everything (load_module lines).
    Returns once every port of `ports` listens."""
    conf = os.path.join(work, "nginx.conf")
    # Workers run as whoever started us, so they read the private temporary folders.
    user = pwd.getpwuid(os.getuid()).pw_name
    logs = os.path.join(work, "logs")
    os.makedirs(logs, exist_ok=True)
    with open(conf, "w") as f:
        f.write(f"""{head}
user {user};
worker_processes {workers};
daemon off;
pid {work}/nginx.pid;
error_log {logs}/error.log;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  sendfile on;
  tcp_nopush on;
  client_body_temp_path {logs}; proxy_temp_path {logs}; fastcgi_temp_path {logs};
  uwsgi_temp_path {logs}; scgi_temp_path {logs};
{servers}
}}
""")
    proc = subprocess.Popen(["/usr/sbin/nginx", "-c", conf, "-p", work], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        for p in ports:
            wait_port(p)
    except RuntimeError:
        proc.kill()
        proc.wait()
        raise
    return proc
