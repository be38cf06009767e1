"""The Debian package that CPack builds: its metadata and contents; installing it (the service
user, the folders, a unit that systemd-analyze finds clean); removing and reinstalling with a
changed configuration; the unit's command line run as the service user against the traffic
simulator and the stand-in service (uploads, a full restart under the same PID, a
configuration saved from the web interface, a self-update); the launcher's copy of the
program (a self-update is kept until the packaged program changes); port 80 only with the ZP
Radar drop-in; and purging.

Installing needs root and dpkg. A rudozori package that was on the machine before is never
touched: then the installing tests are skipped. systemd need not run: the unit is read and
its command started as systemd would start it (user, groups, capabilities, no new
privileges, umask, working folder, the folders' environment, a private /tmp)."""
import glob
import grp
import hashlib
import importlib.util
import json
import os
import pwd
import re
import shlex
import shutil
import signal
import socket
import stat
import subprocess
import tempfile
import threading
import time
import urllib.request

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD_DIR = os.environ.get("ZP_BUILD_DIR") or os.path.join(HERE, "..", "..", "build")
BIN = os.environ.get("RUDOZORI_BIN") or os.path.join(BUILD_DIR, "rudozori")
NEXT_BIN = os.environ.get("RUDOZORI_NEXT_BIN") or os.path.join(BUILD_DIR, "tests",
                                                                "rudozori_next")

# The stand-in service, the simulator's path and the log line format of the end-to-end tests.
_spec = importlib.util.spec_from_file_location("e2e_helpers",
                                               os.path.join(HERE, "..", "e2e", "conftest.py"))
e2e = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(e2e)

USER = "rudozori"
UNIT = "/usr/lib/systemd/system/rudozori.service"
PACKAGED = "/usr/lib/rudozori/rudozori"
LAUNCHER = "/usr/lib/rudozori/rudozori-launch"
DROPIN = "/usr/share/rudozori/zpradar-port80.conf"
CONFIG_DIR = "/etc/rudozori"
STATE_DIR = "/var/lib/rudozori"
LOG_DIR = "/var/log/rudozori"
CONFIG = CONFIG_DIR + "/rudozori-config.json"
COPY = STATE_DIR + "/bin/rudozori"
STAMP = STATE_DIR + "/bin/packaged.sha256"
WANTS = "/etc/systemd/system/multi-user.target.wants/rudozori.service"
# Written into the state folder once this test installed the package: an installation that
# has it was left by an interrupted run of this test, and may be purged.
MARKER = STATE_DIR + "/.installed-by-package-test"

EXPECTED_FILES = {
    "./usr/bin/rudozori", "./usr/lib/rudozori/rudozori", "./usr/lib/rudozori/rudozori-launch",
    "./usr/lib/systemd/system/rudozori.service", "./usr/share/rudozori/zpradar-port80.conf",
    "./usr/share/doc/rudozori/copyright", "./usr/share/doc/rudozori/README.md",
}
DESKTOP_PACKAGES = ("gtk", "gdk", "x11", "libxcb", "libx", "qt", "wayland", "ayatana",
                    "appindicator", "libnotify", "cairo", "pango", "glib", "dbus")


def run(*args, **kw):
    kw.setdefault("timeout", 120)
    return subprocess.run(list(args), capture_output=True, text=True, **kw)


def check(*args):
    r = run(*args)
    assert r.returncode == 0, "%s failed (%d):\n%s%s" % (" ".join(args), r.returncode, r.stdout,
                                                          r.stderr)
    return r.stdout


def version_of(binary):
    out = check(binary, "--version")
    m = re.search(r"ZP Client version: (\S+)", out)
    assert m, out
    return m.group(1)


def package_state():
    r = run("dpkg-query", "-W", "-f=${db:Status-Status}", "rudozori")
    return r.stdout.strip() if r.returncode == 0 and r.stdout.strip() else "not-installed"


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def owner(path):
    st = os.lstat(path)
    return pwd.getpwuid(st.st_uid).pw_name, grp.getgrgid(st.st_gid).gr_name, stat.S_IMODE(
        st.st_mode)


def write_as_service_user(path, text, mode=0o640):
    with open(path, "w") as f:
        f.write(text)
    pw = pwd.getpwnam(USER)
    os.chown(path, pw.pw_uid, pw.pw_gid)
    os.chmod(path, mode)


# ---- the unit, started as systemd would start it

class Unit:
    """The [Service] settings of a unit file and its drop-ins, in order."""

    def __init__(self, path, dropins=()):
        self.entries = []
        for p in (path,) + tuple(dropins):
            section = None
            with open(p) as f:
                for line in f:
                    line = line.strip()
                    if not line or line[0] in "#;":
                        continue
                    if line.startswith("["):
                        section = line
                    elif section == "[Service]":
                        key, _, value = line.partition("=")
                        self.entries.append((key.strip(), value.strip()))

    def values(self, key):
        return [v for k, v in self.entries if k == key]

    def last(self, key):
        got = self.values(key)
        assert got, "the unit sets no %s" % key
        return got[-1]

    def capabilities(self, key):
        """The set a capability list ends as: an empty assignment resets it, others add."""
        caps = set()
        for value in self.values(key):
            caps = set() if value == "" else caps | set(value.split())
        return caps

    def argv(self, extra):
        execstart = shlex.split(self.last("ExecStart"))
        assert execstart[0].startswith("/"), execstart
        capset = ",".join(["-all"] + ["+" + c.lower()[len("cap_"):] for c in sorted(
            self.capabilities("AmbientCapabilities"))])
        bounding = ",".join(["-all"] + ["+" + c.lower()[len("cap_"):] for c in sorted(
            self.capabilities("CapabilityBoundingSet"))])
        groups = " ".join(self.values("SupplementaryGroups")).split()
        argv = ["setpriv", "--reuid=" + self.last("User"), "--regid=" + self.last("Group"),
                "--groups=" + ",".join(groups) if groups else "--clear-groups",
                "--bounding-set=" + bounding, "--inh-caps=" + capset]
        if self.capabilities("AmbientCapabilities"):
            argv.append("--ambient-caps=" + capset)
        if self.last("NoNewPrivileges") == "yes":
            argv.append("--no-new-privs")
        return argv + execstart + list(extra)

    def environment(self, private_tmp):
        pw = pwd.getpwnam(self.last("User"))
        return {
            "PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
            "HOME": pw.pw_dir, "USER": pw.pw_name, "LOGNAME": pw.pw_name,
            "SHELL": pw.pw_shell, "LANG": "C.UTF-8",
            "STATE_DIRECTORY": "/var/lib/" + self.last("StateDirectory"),
            "LOGS_DIRECTORY": "/var/log/" + self.last("LogsDirectory"),
            "CONFIGURATION_DIRECTORY": "/etc/" + self.last("ConfigurationDirectory"),
            # PrivateTmp=yes: a /tmp of the service's own (systemd sets no TMPDIR; this stands
            # in for the mount).
            "TMPDIR": private_tmp,
        }

    def start(self, extra=()):
        return ServiceProcess(self, extra)

    def run_once(self, *extra):
        """Runs the command to its end (e.g. with --version); returns its output."""
        with private_tmp() as tmp:
            r = subprocess.run(self.argv(extra), env=self.environment(tmp),
                               cwd=self.last("WorkingDirectory"),
                               umask=int(self.last("UMask"), 8), capture_output=True,
                               text=True, timeout=60)
        assert r.returncode == 0, r.stdout + r.stderr
        return r.stdout + r.stderr


class private_tmp:
    """A sticky, world-writable folder owned by root, as PrivateTmp's /tmp is."""

    def __enter__(self):
        self.path = tempfile.mkdtemp(prefix="rudozori-private-tmp-")
        os.chmod(self.path, 0o1777)
        return self.path

    def __exit__(self, *exc):
        shutil.rmtree(self.path, ignore_errors=True)


STARTED = []


class ServiceProcess:
    def __init__(self, unit, extra):
        self.tmp = private_tmp()
        tmp = self.tmp.__enter__()
        self.log_start = log_messages()
        self.proc = subprocess.Popen(unit.argv(extra), env=unit.environment(tmp),
                                     cwd=unit.last("WorkingDirectory"),
                                     umask=int(unit.last("UMask"), 8), stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT)
        STARTED.append(self)
        self.pid = self.proc.pid
        self.output = []
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for raw in self.proc.stdout:
            self.output.append(raw.decode(errors="replace"))

    def messages(self):
        """The log messages written since this start."""
        return log_messages()[len(self.log_start):]

    def wait_for(self, text, count=1, timeout=30.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            hits = [m for m in self.messages() if text in m]
            if len(hits) >= count:
                return hits
            assert self.proc.poll() is None, "the client ended (%s):\n%s" % (
                self.proc.returncode, "".join(self.output))
            time.sleep(0.1)
        raise AssertionError("the log never showed %r x%d; output:\n%s" % (
            text, count, "".join(self.output)))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(40)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._reader.join(2)
        self.proc.stdout.close()
        self.tmp.__exit__()
        return self.proc.returncode


def log_messages():
    """Every message of the client's log files in the log folder, oldest file first."""
    out = []
    for path in sorted(glob.glob(LOG_DIR + "/rudozori-log_*.log")):
        with open(path, errors="replace") as f:
            text = f.read()
        # A line still being written is left for the next look.
        for line in text[:text.rfind("\n") + 1].splitlines():
            m = e2e.LINE_RE.match(line)
            assert m, "malformed log line: %r" % line
            out.append(m.group(3))
    return out


# ---- fixtures

@pytest.fixture(scope="module")
def deb(tmp_path_factory):
    if not shutil.which("dpkg-deb"):
        pytest.skip("dpkg is missing: the package cannot be built here")
    out = tmp_path_factory.mktemp("cpack")
    r = run("cpack", "-G", "DEB", "--config", os.path.join(BUILD_DIR, "CPackConfig.cmake"),
            "-B", str(out), timeout=300)
    assert r.returncode == 0, r.stdout + r.stderr
    debs = glob.glob(str(out / "*.deb"))
    assert len(debs) == 1, r.stdout
    return debs[0]


def purge():
    r = run("dpkg", "-P", "rudozori")
    assert r.returncode == 0, r.stdout + r.stderr


@pytest.fixture(scope="module")
def installed(deb):
    if os.geteuid() != 0:
        pytest.skip("installing the package needs root")
    if not shutil.which("dpkg"):
        pytest.skip("dpkg is missing")
    state = package_state()
    if state != "not-installed":
        if not os.path.exists(MARKER):
            pytest.skip("a package named rudozori is already on this machine (state %r); this "
                        "test never touches an existing installation: purge it first "
                        "(dpkg -P rudozori) to run the test" % state)
        purge()  # left over by an interrupted run of this test
    try:
        check("dpkg", "-i", deb)
        with open(MARKER, "w"):
            pass
        yield deb
    finally:
        for p in STARTED:
            p.stop()
        if package_state() != "not-installed":
            purge()


# ---- the package file

def test_package_metadata_and_contents(deb):
    fields = {}
    for name in ("Package", "Version", "Architecture", "Section", "Maintainer", "Depends",
                 "Description"):
        fields[name] = check("dpkg-deb", "-f", deb, name).strip()
    assert fields["Package"] == "rudozori"
    assert fields["Version"] == version_of(BIN)
    assert fields["Architecture"] == check("dpkg", "--print-architecture").strip()
    assert fields["Section"] == "net"
    assert "<" in fields["Maintainer"] and fields["Description"]
    depends = [d.strip().split()[0] for d in fields["Depends"].replace("|", ",").split(",")]
    # Computed from the program's libraries, plus what the maintainer scripts need.
    for needed in ("adduser", "libc6", "zlib1g", "libhttp-parser2.9", "libprotobuf-c1"):
        assert needed in depends, fields["Depends"]
    assert any(d.startswith("libmbedtls") for d in depends), fields["Depends"]
    desktop = [d for d in depends if any(word in d for word in DESKTOP_PACKAGES)]
    assert desktop == [], "the headless package depends on desktop packages: %s" % desktop

    listing = check("dpkg-deb", "-c", deb).splitlines()
    files = {}
    for line in listing:
        parts = line.split(None, 5)
        mode, name = parts[0], parts[5]
        if mode.startswith("d"):
            continue
        target = None
        if " -> " in name:
            name, target = name.split(" -> ", 1)
        files[name] = (mode, target)
    assert set(files) == EXPECTED_FILES
    assert files["./usr/bin/rudozori"] == ("lrwxrwxrwx", "../lib/rudozori/rudozori")
    for program in ("./usr/lib/rudozori/rudozori", "./usr/lib/rudozori/rudozori-launch"):
        assert files[program][0] == "-rwxr-xr-x", files[program]
    # Nothing under /etc: the configuration is the client's to rewrite, never a conffile.
    control = check("dpkg-deb", "-I", deb)
    assert "conffiles" not in control
    for script in ("postinst", "prerm", "postrm"):
        assert script in control, control


# ---- installed

def test_install_creates_the_user_the_folders_and_a_clean_unit(installed):
    pw = pwd.getpwnam(USER)
    assert grp.getgrgid(pw.pw_gid).gr_name == USER
    assert pw.pw_uid < 1000, "not a system user: uid %d" % pw.pw_uid
    assert pw.pw_dir == STATE_DIR
    assert pw.pw_shell in ("/usr/sbin/nologin", "/sbin/nologin", "/bin/false")
    assert check("passwd", "-S", USER).split()[1] == "L", "the password is not locked"
    for folder in (CONFIG_DIR, STATE_DIR, LOG_DIR):
        assert owner(folder) == (USER, USER, 0o750), folder
    # No configuration is shipped: the client starts in configuration mode.
    assert not os.path.exists(CONFIG)

    r = run("systemd-analyze", "verify", UNIT)
    assert r.returncode == 0 and r.stdout + r.stderr == "", r.stdout + r.stderr
    unit = Unit(UNIT)
    assert unit.last("Type") == "simple" and unit.last("User") == USER
    assert unit.capabilities("CapabilityBoundingSet") == set()
    assert os.path.realpath(WANTS) == UNIT, "the service is not enabled"

    assert os.path.realpath("/usr/bin/rudozori") == PACKAGED
    assert version_of("/usr/bin/rudozori") == version_of(BIN)
    with open("/usr/share/doc/rudozori/copyright") as f:
        copyright = f.read()
    assert "License: GPL-3+" in copyright and "BSD-2-Clause" in copyright


def test_remove_and_reinstall_keep_the_changed_configuration(installed):
    config = {"sharecode": "kept-across-reinstall", "data_format": "1",
              "a_member_of_the_user": {"any": ["json", 1]}}
    write_as_service_user(CONFIG, json.dumps(config, indent=2))
    before = (open(CONFIG).read(), owner(CONFIG))

    check("dpkg", "-r", "rudozori")
    assert package_state() == "config-files"
    assert not os.path.exists(PACKAGED) and not os.path.exists(UNIT)
    assert (open(CONFIG).read(), owner(CONFIG)) == before
    for folder in (CONFIG_DIR, STATE_DIR, LOG_DIR):
        assert os.path.isdir(folder), folder
    pwd.getpwnam(USER)  # the user stays

    check("dpkg", "-i", installed)
    assert package_state() == "installed"
    assert (open(CONFIG).read(), owner(CONFIG)) == before
    for folder in (CONFIG_DIR, STATE_DIR, LOG_DIR):
        assert owner(folder) == (USER, USER, 0o750), folder
    assert os.path.realpath(WANTS) == UNIT
    assert not os.path.lexists("/etc/systemd/system/rudozori.service"), "still masked"


def test_the_service_feeds_restarts_saves_and_updates_in_place(installed, tmp_path):
    service = e2e.Service(update=True)
    truth = str(tmp_path / "truth.json")
    sim = subprocess.Popen([e2e.SIM, "--format", "beast", "--port", "0", "--bind", "127.0.0.1",
                            "--lat", "51.47", "--lon", "-0.45", "--aircraft", "30", "--seed",
                            "4", "--truth", truth],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    client = None
    try:
        line = sim.stdout.readline()
        assert line.startswith("rudozori-sim: serving beast on 127.0.0.1:"), line
        sim_port = int(line.split("127.0.0.1:", 1)[1].split()[0])
        service.set_default({"body": {"success": True, "payload": {"upload_rate": 2}}})
        write_as_service_user(CONFIG, json.dumps({
            "tcp_address": "127.0.0.1", "tcp_port": str(sim_port), "data_format": "1",
            "connection_type": "1", "sharecode": "package-test", "latitude": "51.47",
            "longitude": "-0.45", "upload_host": service.upload, "ntp_servers": service.ntp,
            "service_domains": "localhost", "allow_http_updates": "1"}, indent=2))
        web = e2e.free_port()
        # The unit's command line, with ports of this test's own (others may run beside it).
        client = Unit(UNIT).start(["--web_port=%d" % web, "--echo_port=%d" % e2e.free_port()])

        def wait_upload_with_aircraft(after, timeout):
            deadline = time.monotonic() + timeout
            while time.monotonic() < deadline:
                for u in service.uploads():
                    if u["wall"] > after and u["payload"] and u["payload"].get("aircraft_list"):
                        return u
                assert client.proc.poll() is None, "".join(client.output)
                time.sleep(0.5)
            raise AssertionError("no upload with aircraft after %d s; output:\n%s" % (
                timeout, "".join(client.output)))

        first = wait_upload_with_aircraft(0, 60)
        assert first["errors"] == [], first["errors"]
        assert first["payload"]["metadata"]["sharecode"] == "package-test"
        with open(truth) as f:
            simulated = {a.upper() for a in json.load(f)["aircraft"]}
        assert set(first["payload"]["aircraft_list"]) <= simulated

        # The service user runs the copy in the state folder, made by the launcher.
        assert os.readlink("/proc/%d/exe" % client.pid) == COPY
        assert os.stat("/proc/%d" % client.pid).st_uid == pwd.getpwnam(USER).pw_uid
        assert sha256(COPY) == sha256(PACKAGED)
        with open(STAMP) as f:
            assert f.read().strip() == sha256(PACKAGED)
        assert owner(COPY)[:2] == (USER, USER)
        logs = glob.glob(LOG_DIR + "/rudozori-log_*.log")
        assert logs and all(owner(p)[:2] == (USER, USER) for p in logs)

        # A full restart: the same process comes back and feeds again.
        started = "started with the following options"
        count = len(client.wait_for(started))
        restart_at = time.time()
        client.proc.send_signal(signal.SIGUSR1)
        client.wait_for(started, count + 1, timeout=60)
        assert client.proc.poll() is None
        assert os.readlink("/proc/%d/exe" % client.pid) == COPY
        wait_upload_with_aircraft(restart_at + 5, 60)

        # The web form saves the configuration in its folder, as the service user, keeping
        # the file's owner and mode.
        url = "http://127.0.0.1:%d/client/configure?sharecode=package-test&aircraft_timeout=40"
        with urllib.request.urlopen(url % web, timeout=10) as r:
            assert r.status == 200
        deadline = time.monotonic() + 20
        while json.load(open(CONFIG)).get("aircraft_timeout") != "40":
            assert time.monotonic() < deadline, "the configuration was not saved:\n%s" % (
                "".join(client.output))
            time.sleep(0.2)
        assert owner(CONFIG) == (USER, USER, 0o640)
        assert os.listdir(CONFIG_DIR) == ["rudozori-config.json"]

        # A self-update replaces the copy in the state folder (the packaged program under /usr
        # stays as it is) and the same process comes back as the new build.
        made = service.call("POST", "/update/files", {
            "path": "/rudozori-next.tar.gz", "kind": "good", "executable": NEXT_BIN})
        service.queue({"body": {"success": True, "payload": {"upload_rate": 2, "update_request": {
            "host": "localhost:%s" % service.update.rsplit(":", 1)[1], "path": made["path"],
            "md5": made["md5"]}}}})
        client.wait_for("was successfully applied, restarting...", timeout=60)
        client.wait_for("rudozori (%s linux) started with the following options:" % (
            version_of(NEXT_BIN)), timeout=60)
        assert client.proc.poll() is None
        assert os.readlink("/proc/%d/exe" % client.pid) == COPY
        assert sha256(COPY) == sha256(NEXT_BIN)
        assert not os.path.exists(COPY + ".update")
        assert sha256(PACKAGED) != sha256(NEXT_BIN)
        assert check("dpkg", "--verify", "rudozori") == ""  # the package's files are unchanged
        assert client.stop() == 0
    finally:
        if client:
            client.stop()
        sim.terminate()
        sim.wait(5)
        sim.stdout.close()
        service.stop()


def test_the_launcher_keeps_a_self_update_until_the_packaged_program_changes(installed):
    unit = Unit(UNIT)
    packaged = version_of(BIN)
    shutil.rmtree(STATE_DIR + "/bin", ignore_errors=True)

    # First start: the copy is made, as the service user.
    out = unit.run_once("--version")
    assert "ZP Client version: %s" % packaged in out
    assert "installed %s as %s" % (PACKAGED, COPY) in out
    assert sha256(COPY) == sha256(PACKAGED)
    assert owner(COPY) == (USER, USER, 0o755)
    assert owner(STATE_DIR + "/bin")[:2] == (USER, USER)

    # A self-update replaced the copy (the updater renames the new program over it): kept at
    # every start while the packaged program stays the same.
    updated = version_of(NEXT_BIN)
    assert updated != packaged
    staged = COPY + ".update"
    shutil.copyfile(NEXT_BIN, staged)
    os.chown(staged, pwd.getpwnam(USER).pw_uid, pwd.getpwnam(USER).pw_gid)
    os.chmod(staged, 0o755)
    os.rename(staged, COPY)
    for _ in range(2):
        out = unit.run_once("--version")
        assert "ZP Client version: %s" % updated in out, out

    # A package upgrade brings another program: it replaces the self-updated copy.
    with open(STAMP, "w") as f:
        f.write("0" * 64 + "\n")
    out = unit.run_once("--version")
    assert "ZP Client version: %s" % packaged in out, out
    assert "the packaged program changed" in out
    assert sha256(COPY) == sha256(PACKAGED)
    with open(STAMP) as f:
        assert f.read().strip() == sha256(PACKAGED)


def port_80_is_free():
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)  # as the client's web server
    try:
        s.bind(("0.0.0.0", 80))
        return True
    except OSError:
        return False
    finally:
        s.close()


def test_port_80_only_with_the_zp_radar_drop_in(installed):
    if not port_80_is_free():
        pytest.skip("port 80 is in use on this machine")
    plain = Unit(UNIT)
    with_dropin = Unit(UNIT, [DROPIN])
    assert with_dropin.capabilities("CapabilityBoundingSet") == {"CAP_NET_BIND_SERVICE"}
    assert with_dropin.capabilities("AmbientCapabilities") == {"CAP_NET_BIND_SERVICE"}
    # The web port from the command line (the configuration file's would win).
    write_as_service_user(CONFIG, json.dumps({
        "tcp_address": "127.0.0.1", "tcp_port": str(e2e.free_port()), "sharecode": "port-80",
        "latitude": "51.47", "longitude": "-0.45",
        "ntp_servers": "127.0.0.1:%d" % e2e.free_port(),
        "upload_host": "127.0.0.1:%d" % e2e.free_port()}))
    args = ["--web_port=80", "--echo_port=%d" % e2e.free_port()]

    client = plain.start(args)
    refusal = client.wait_for("Web Server failed to start with error")
    assert "Permission denied" in refusal[0], refusal
    assert client.stop() == 0

    client = with_dropin.start(args)
    deadline = time.monotonic() + 30
    while True:
        try:
            with urllib.request.urlopen("http://127.0.0.1:80/ajax/stats", timeout=5) as r:
                assert json.load(r)["client_version"].split()[0] == version_of(BIN)
                break
        except OSError:
            assert time.monotonic() < deadline, "nothing answers on port 80:\n%s" % (
                "".join(client.output))
            assert client.proc.poll() is None, "".join(client.output)
            time.sleep(0.3)
    assert client.stop() == 0


def test_purge_removes_configuration_state_and_logs_but_keeps_the_user(installed):
    assert os.path.exists(CONFIG) and glob.glob(LOG_DIR + "/*.log")
    purge()
    assert package_state() == "not-installed"
    for path in (CONFIG_DIR, STATE_DIR, LOG_DIR, UNIT, PACKAGED, LAUNCHER, WANTS,
                 "/etc/systemd/system/rudozori.service", "/usr/bin/rudozori"):
        assert not os.path.lexists(path), path
    pwd.getpwnam(USER)  # the system user stays, as Debian keeps system users
