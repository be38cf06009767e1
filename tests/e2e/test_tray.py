"""rudozori-tray on a virtual X display with a classic system tray: the icon, its menu, a page
opened from the menu, the icon of configuration mode and Exit. Screenshots land in the build
folder (screenshots/tray-*.png)."""
import os
import re
import shutil
import subprocess
import time
import urllib.request

import pytest

from conftest import RUN_ARGS, feeder_config, free_port

TRAY = os.environ.get("RUDOZORI_TRAY_BIN", "")
SHOTS = os.path.join(os.environ.get("ZP_BUILD_DIR") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build"), "screenshots")
DESKTOP_TOOLS = {"Xvfb": "xvfb", "trayer": "trayer", "xdotool": "xdotool",
                 "import": "imagemagick", "convert": "imagemagick"}

# The two pictures differ in their dominant colour: green while the client runs normally, amber
# while it needs attention.
NORMAL_RGB = (0x1f, 0x8a, 0x4c)
ATTENTION_RGB = (0xd9, 0x82, 0x2b)


def skip_reason():
    if os.environ.get("ZP_SANITIZE"):
        return "rudozori-tray is built in the normal build only (GTK is not instrumented)"
    if not TRAY or not os.path.exists(TRAY):
        return ("rudozori-tray was not built: the desktop packages (libgtk-3-dev, "
                "libayatana-appindicator3-dev) are not installed")
    missing = sorted({pkg for tool, pkg in DESKTOP_TOOLS.items() if not shutil.which(tool)})
    if missing:
        return "the desktop test tools are not installed: " + ", ".join(missing)
    return None


pytestmark = pytest.mark.skipif(skip_reason() is not None, reason=skip_reason() or "")


class Desktop:
    """Xvfb and a system tray (trayer) at the top left corner of the screen."""

    def __init__(self, folder):
        read, write = os.pipe()
        self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0",
                                      "640x480x24", "-nolisten", "tcp"], pass_fds=(write,),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write)
        with os.fdopen(read) as f:
            self.display = ":" + f.readline().strip()
        assert self.display != ":", "Xvfb did not start"
        self.env = dict(os.environ, DISPLAY=self.display)
        self.trayer = self.start_tray()
        self.folder = folder

    def start_tray(self):
        return subprocess.Popen(
            ["trayer", "--edge", "top", "--align", "left", "--widthtype", "pixel", "--width", "64",
             "--heighttype", "pixel", "--height", "32", "--transparent", "false",
             "--tint", "0x333333"], env=self.env,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def restart_tray(self):
        self.trayer.terminate()
        self.trayer.wait(5)
        self.trayer = self.start_tray()

    def run(self, *args):
        return subprocess.run(list(args), env=self.env, capture_output=True, text=True,
                              timeout=20).stdout

    def windows(self, name):
        """Visible windows whose name matches `name`, as (x, y, width, height)."""
        found = []
        for wid in self.run("xdotool", "search", "--onlyvisible", "--name", name).split():
            geometry = self.run("xdotool", "getwindowgeometry", "--shell", wid)
            values = dict(line.split("=", 1) for line in geometry.split() if "=" in line)
            found.append(tuple(int(values[k]) for k in ("X", "Y", "WIDTH", "HEIGHT")))
        return found

    def wait_window(self, name, condition=lambda w: True, timeout=15.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            hits = [w for w in self.windows(name) if condition(w)]
            if hits:
                return hits[0]
            time.sleep(0.2)
        raise AssertionError("no window %r; windows:\n%s" % (
            name, self.run("xwininfo", "-root", "-tree")))

    def screenshot(self, name):
        os.makedirs(SHOTS, exist_ok=True)
        path = os.path.join(SHOTS, "tray-%s.png" % name)
        self.run("import", "-window", "root", path)
        assert os.path.getsize(path) > 0
        return path

    def mean_rgb(self, path, box):
        x, y, w, h = box
        text = self.run("convert", path, "-crop", "%dx%d+%d+%d" % (w, h, x, y), "+repage",
                        "-resize", "1x1!", "-depth", "8", "txt:-")
        m = re.search(r"#([0-9A-Fa-f]{6})", text)
        assert m, text
        value = int(m.group(1), 16)
        return (value >> 16, (value >> 8) & 0xff, value & 0xff)

    def stop(self):
        for p in (self.trayer, self.xvfb):
            p.terminate()
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()


def closest(rgb):
    def distance(a):
        return sum((x - y) ** 2 for x, y in zip(rgb, a))
    return "normal" if distance(NORMAL_RGB) < distance(ATTENTION_RGB) else "attention"


def icon_state(desktop, icon, shot):
    # The centre of the icon, away from the tray's background around it.
    x, y, w, h = icon
    return closest(desktop.mean_rgb(desktop.screenshot(shot),
                                    (x + w // 4, y + h // 4, w // 2, h // 2)))


def wait_icon_state(desktop, icon, wanted, shot, timeout=10.0):
    deadline = time.monotonic() + timeout
    while True:
        state = icon_state(desktop, icon, shot)
        if state == wanted or time.monotonic() > deadline:
            return state
        time.sleep(0.5)


def open_menu(desktop, icon, shot):
    x, y, w, h = icon
    desktop.run("xdotool", "mousemove", str(x + w // 2), str(y + h // 2), "click", "1")
    menu = desktop.wait_window("^rudozori-tray$", lambda m: m[2] > 60 and m[3] > 60)
    desktop.screenshot(shot)
    return menu


def choose(desktop, downs):
    """Picks the menu entry `downs` sensitive entries down from the top."""
    for _ in range(downs):
        desktop.run("xdotool", "key", "Down")
        time.sleep(0.1)
    desktop.run("xdotool", "key", "Return")


@pytest.fixture
def desktop(tmp_path):
    d = Desktop(str(tmp_path))
    yield d
    d.stop()


def test_tray_icon_menu_pages_new_tray_configuration_mode_and_exit(start_client, service, beast,
                                                          desktop, tmp_path, monkeypatch):
    # A stand-in browser: records the address the tray asks it to open.
    bin_folder = tmp_path / "bin"
    bin_folder.mkdir()
    opened = tmp_path / "opened.txt"
    (bin_folder / "xdg-open").write_text('#!/bin/sh\necho "$1" >> "%s"\n' % opened)
    (bin_folder / "xdg-open").chmod(0o755)
    monkeypatch.setenv("PATH", "%s:%s" % (bin_folder, os.environ["PATH"]))
    monkeypatch.setenv("DISPLAY", desktop.display)
    monkeypatch.setenv("XDG_RUNTIME_DIR", str(tmp_path))
    # No session bus: the indicator library shows the icon in the classic system tray.
    monkeypatch.delenv("DBUS_SESSION_BUS_ADDRESS", raising=False)

    web = free_port()
    c = start_client(RUN_ARGS + ["--web_port=%d" % web, "--echo_port=%d" % free_port()],
                     config=feeder_config(service, beast().port), binary=TRAY)
    c.wait_for("started with the following options:")
    icon = desktop.wait_window("^RUDozori$", lambda w: w[2] >= 16)
    assert wait_icon_state(desktop, icon, "normal", "running") == "normal"

    normal_menu = open_menu(desktop, icon, "menu-running")
    choose(desktop, 2)  # Restart Client, Open Map View
    deadline = time.monotonic() + 10
    while not opened.exists() and time.monotonic() < deadline:
        time.sleep(0.1)
    url = opened.read_text().strip()
    assert re.fullmatch(r"http://[^/]+:%d/map" % web, url), url
    with urllib.request.urlopen(url, timeout=5) as r:  # the address reaches this client
        assert r.status == 200

    # A new system tray (the desktop's panel restarted) shows the icon again.
    desktop.restart_tray()
    time.sleep(0.5)
    icon = desktop.wait_window("^RUDozori$", lambda w: w[2] >= 16)
    assert wait_icon_state(desktop, icon, "normal", "running-new-tray") == "normal"

    status = urllib.request.urlopen(
        "http://127.0.0.1:%d/client/restart?sharecode=e2e-test-code&config_mode=1" % web,
        timeout=5).status
    assert status == 200
    c.wait_for("Received a restart request, restarting...")
    assert wait_icon_state(desktop, icon, "attention", "configuration-mode") == "attention"

    # Status, version, Configure Client and Exit only: a shorter menu.
    config_menu = open_menu(desktop, icon, "menu-configuration-mode")
    assert config_menu[3] < normal_menu[3], (config_menu, normal_menu)
    choose(desktop, 2)  # Configure Client, Exit
    c.proc.wait(15)
    assert c.proc.returncode == 0
    assert not desktop.windows("^RUDozori$")
    assert "Shutting down workers..." in c.messages()
