"""Self-update against the stand-in update host: a real update replaces the running executable
with the next build and the same process comes back with the same arguments and configuration;
every bad download leaves the running program untouched and running."""
import glob
import json
import os
import shutil
import time

import pytest

from conftest import BEAST, RUN_ARGS, ScriptedReceiver, Service, free_port

NEXT_BIN = os.environ.get("RUDOZORI_NEXT_BIN") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "tests", "rudozori_next")
BIN = os.environ.get("RUDOZORI_BIN") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "rudozori")


@pytest.fixture
def service():
    s = Service(update=True)
    yield s
    s.stop()


@pytest.fixture
def feeder(start_client, tmp_path):
    """Starts a copy of the client (the update replaces that copy) feeding the stand-in."""
    receivers = []

    def start(service, update_request, answer=None, **settings):
        src = ScriptedReceiver(BEAST, repeat_every=0.5)
        receivers.append(src)
        folder = tmp_path / "client"
        folder.mkdir()
        binary = str(tmp_path / "bin" / "rudozori")
        os.makedirs(os.path.dirname(binary))
        shutil.copy2(BIN, binary)
        payload = dict(answer or {"upload_rate": 1})
        if update_request:
            payload["update_request"] = update_request
        service.queue({"body": {"success": True, "payload": payload}})
        service.set_default({"body": {"success": True, "payload": {"upload_rate": 1}}})
        config = {"tcp_address": "127.0.0.1", "tcp_port": str(src.port),
                  "upload_host": service.upload, "ntp_servers": service.ntp,
                  "service_domains": "localhost", "allow_http_updates": "1"}
        config.update(settings)
        c = start_client(RUN_ARGS + ["--web_port=%d" % free_port(),
                                     "--echo_port=%d" % free_port()],
                         config=json.dumps(config), folder=folder, binary=binary)
        c.binary = binary
        return c

    yield start
    for r in receivers:
        r.close()


def archive(service, kind, **extra):
    order = {"path": "/rudozori-%s.tar.gz" % kind, "kind": kind, "executable": NEXT_BIN}
    order.update(extra)
    return service.call("POST", "/update/files", order)


def request_for(service, made):
    return {"host": "localhost:%s" % service.update.rsplit(":", 1)[1], "path": made["path"],
            "md5": made["md5"]}


def read(path):
    with open(path, "rb") as f:
        return f.read()


def test_update_replaces_the_executable_and_the_same_process_comes_back(feeder, service):
    made = archive(service, "good")
    c = feeder(service, request_for(service, made))
    check_update_applied(c, service, made)


def check_update_applied(c, service, made):
    config_path = os.path.join(c.folder, "rudozori-config.json")
    config_before = json.load(open(config_path))
    pid = c.proc.pid

    c.wait_for("Received an auto-update request for resource: /rudozori-good.tar.gz", timeout=20)
    c.wait_for("Update passed checksum validation: %s" % made["md5"], timeout=20)
    c.wait_for("was successfully applied, restarting...", timeout=20)
    # The script waits about 5 s, renames the new executable into place and starts it.
    c.wait_for("rudozori (5.0.162 linux) started with the following options:", timeout=60)

    assert c.proc.poll() is None
    assert c.proc.pid == pid
    with open("/proc/%d/cmdline" % pid, "rb") as f:
        assert f.read().split(b"\0")[:-1] == [a.encode() for a in c.args]
    assert read(c.binary) == read(NEXT_BIN)
    assert not os.path.exists(c.binary + ".update")
    assert json.load(open(config_path)) == config_before
    # The private folder of the old process is gone with it.
    assert len(glob.glob(os.path.join(c.folder, "rudozori-*", "update.sh"))) == 0
    requests = service.call("GET", "/update/requests")
    assert [r["kind"] for r in requests] == ["good"]
    assert requests[0]["request"] == "GET /rudozori-good.tar.gz HTTP/1.0\r\n\r\n"


@pytest.mark.parametrize("kind, message", [
    ("wrong_md5", "Update failed checksum validation"),
    ("error_page", "Update failed checksum validation"),
    ("truncated", "Failed to inflate .tar archive"),
    ("traversal", "would leave the update folder"),
    ("pax", "pax header overrides its path"),
    ("non_elf", "is not an executable for this machine"),
])
def test_a_bad_update_leaves_the_program_running(feeder, service, kind, message):
    made = archive(service, kind)
    c = feeder(service, request_for(service, made))
    before = read(c.binary)
    c.wait_for("Received an auto-update request for resource: %s" % made["path"], timeout=20)
    c.wait_for(message, timeout=20)
    time.sleep(1)
    assert c.proc.poll() is None
    assert read(c.binary) == before
    assert not os.path.exists(c.binary + ".update")
    assert "was successfully applied" not in "\n".join(c.messages())
    # Nothing was written beside the extraction folder.
    assert glob.glob(os.path.join(c.folder, "rudozori-*", "rudozori")) == []
    assert glob.glob(os.path.join(os.path.dirname(c.binary), "rudozori*")) == [c.binary]


@pytest.mark.parametrize("settings, message", [
    ({"update_allowed": "0"}, "Ignoring an update request: update_allowed is off"),
    ({"allow_http_updates": "0"}, "updates are taken from the authenticated stream only"),
])
def test_refused_requests_download_nothing(feeder, service, settings, message):
    made = archive(service, "good")
    c = feeder(service, request_for(service, made), **settings)
    c.wait_for(message, timeout=20)
    time.sleep(1.5)
    assert service.call("GET", "/update/requests") == []
    assert c.proc.poll() is None


def test_shutdown_is_not_held_up_by_a_silent_update_host(feeder, service):
    made = archive(service, "silence")
    c = feeder(service, request_for(service, made))
    c.wait_for("Received an auto-update request for resource: %s" % made["path"], timeout=20)
    time.sleep(1)
    start = time.monotonic()
    assert c.stop(timeout=15) == 0
    assert time.monotonic() - start < 10
    assert "Update download stopped: the client is shutting down" in c.messages()
    assert read(c.binary) == read(BIN)


@pytest.fixture
def stream_service(certs):
    s = Service(certs, update=True)
    yield s
    s.stop()


def test_an_update_over_the_authenticated_stream_is_taken_by_default(
        feeder, stream_service, certs):
    """The stream is the channel updates come by: allow_http_updates stays off."""
    made = archive(stream_service, "good")
    c = feeder(stream_service, None,
               answer={"tls_server": "localhost",
                       "tls_server_port": str(stream_service.streams[0])},
               allow_http_updates="0", tls_ca_file=os.path.join(certs, "ca.crt"))
    stream_service.wait_stream(lambda cs: cs and any(f["type"] == "H" for f in cs[0]["frames"]),
                               45, "a batch")
    request = request_for(stream_service, made)
    stream_service.send({"do": "send", "type": "D", "message": {
        "lock_config": False, "update_client": {"download_host": request["host"],
                                                "download_path": request["path"],
                                                "download_md5": request["md5"]}}})
    check_update_applied(c, stream_service, made)
