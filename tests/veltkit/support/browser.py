"""Headless Chromium for the report tests: renders a local page to a PNG with the network cut off, and tells
which requests the page tried to make (every one goes to a recording proxy on 127.0.0.1 that answers none)."""

from __future__ import annotations

import pathlib
import shutil
import socket
import subprocess
import tempfile
import threading
from typing import List, Optional, Tuple

BROWSERS = ("chromium", "chromium-browser")

# Chromium's own services, which it calls whatever page it shows (component updates, sign-in, time): not the
# page's requests. Exact names, so that a page's fonts or scripts from Google's hosts still count.
BROWSER_OWN_HOSTS = frozenset({
    "update.googleapis.com", "accounts.google.com", "clients1.google.com", "clients2.google.com",
    "optimizationguide-pa.googleapis.com", "content-autofill.googleapis.com", "redirector.gvt1.com",
    "safebrowsingohttpgateway.googleapis.com", "android.clients.google.com",
})


def request_host(request_line: str) -> str:
    """The host a proxied request line names: `CONNECT host:443 ...` or `GET http://host/path ...`."""
    parts = request_line.split()
    target = parts[1] if len(parts) > 1 else ""
    if "://" in target:
        target = target.split("://", 1)[1].split("/", 1)[0]
    return target.rsplit(":", 1)[0] if target.count(":") == 1 else target


def find_chromium() -> Optional[str]:
    for name in BROWSERS:
        path = shutil.which(name)
        if path is not None:
            return path
    return None


class _RecordingProxy:
    """Accepts connections on 127.0.0.1, notes each request line and answers 502: nothing goes further."""

    def __init__(self) -> None:
        self.requests: List[str] = []
        self._server = socket.socket()
        self._server.bind(("127.0.0.1", 0))
        self._server.listen(16)
        self._server.settimeout(0.2)
        self.port = self._server.getsockname()[1]
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)

    def __enter__(self) -> "_RecordingProxy":
        self._thread.start()
        return self

    def __exit__(self, *_: object) -> None:
        self._stop.set()
        self._thread.join(timeout=5)
        self._server.close()

    def _serve(self) -> None:
        while not self._stop.is_set():
            try:
                connection, _ = self._server.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            with connection:
                connection.settimeout(2)
                try:
                    first = connection.recv(4096).split(b"\r\n", 1)[0].decode("latin-1")
                    if first:
                        self.requests.append(first)
                    connection.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
                except OSError:
                    pass


def screenshot(chromium: str, page: pathlib.Path, png: pathlib.Path, size: Tuple[int, int] = (1000, 3000),
               timeout: float = 120.0) -> List[str]:
    """Renders `page` to `png` at `size`; returns the requests the page tried to send out (the request lines)."""
    with _RecordingProxy() as proxy, tempfile.TemporaryDirectory(prefix="velt-chromium-") as profile:
        command = [
            chromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage", "--hide-scrollbars",
            f"--user-data-dir={profile}", "--no-first-run", "--disable-background-networking",
            "--disable-component-update", "--disable-sync", "--disable-default-apps", "--disable-domain-reliability",
            "--disable-client-side-phishing-detection", "--no-pings", "--disable-breakpad",
            "--disable-features=NetworkTimeServiceQuerying,OptimizationHints,MediaRouter,AutofillServerCommunication,"
            "CertificateTransparencyComponentUpdater,Translate,SigninInterceptBubble",
            # Every name fails to resolve and every request goes to the recording proxy instead.
            "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
            f"--proxy-server=http://127.0.0.1:{proxy.port}", "--proxy-bypass-list=<-loopback>",
            f"--window-size={size[0]},{size[1]}", f"--screenshot={png}", page.resolve().as_uri(),
        ]
        done = subprocess.run(command, capture_output=True, text=True, timeout=timeout)
        if done.returncode != 0 or not png.exists():
            raise RuntimeError(f"chromium failed ({done.returncode}): {done.stderr[-2000:]}")
        # Chromium also calls home on its own (which hosts depends on its release and first run); what the
        # page fetches names its host in the page, as this report has no scripts to make one up.
        text = page.read_text(encoding="utf-8", errors="replace")
        hosts = [(line, request_host(line)) for line in proxy.requests]
        return [line for line, host in hosts if host and host not in BROWSER_OWN_HOSTS and host in text]
