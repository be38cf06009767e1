/*
 * Tests the self-update path. It covers checks on an update request (path, MD5 text, host,
 * channel, settings and attempt count), MD5 validation of a download, and zp_fetch_update, which
 * downloads an archive over HTTP/1.0, checks its MD5, unpacks it and stages the new executable
 * with an update script. DownloadServer serves one scripted response on a loopback port, and
 * archive_of builds gzip tar archives, so every byte the updater sees is made here. The Updater
 * fixture gives each test a temporary directory with a copy of /bin/true as the running
 * executable, plus a private folder, and fills zp_update_metadata with their paths. Results are
 * mostly checked through the updater's captured stdout.
 */
#include "zp_updater.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <mbedtls/md5.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "zp_helpers.h"
#include "zp_settings_manager.h"
#include "zp_tarball.h"
#include "zp_thread_manager.h"

namespace {

using namespace std::chrono_literals;

template <typename F>
std::string captured_output(F &&action) {
    // Runs the action with stdout captured and returns what it printed, so checks can search the
    // updater's log lines.
    testing::internal::CaptureStdout();
    action();
    return testing::internal::GetCapturedStdout();
}

bool contains(const std::string &haystack, const std::string &needle) {
    return haystack.find(needle) != std::string::npos;
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    // A missing file reads as an empty string, because the stream's buffer then yields nothing.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::string &path, const std::string &bytes) {
    // The temporary stream truncates the file, writes the bytes and closes at the end of the
    // statement.
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string md5_hex(const std::string &bytes) {
    unsigned char digest[16];
    mbedtls_md5_ret(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(), digest);
    char text[33];
    // Each snprintf writes two lowercase hex digits and a terminator, which the next call
    // overwrites, so 16 bytes fill 32 characters plus the final terminator in 33.
    for (int i = 0; i < 16; ++i) std::snprintf(text + 2 * i, 3, "%02x", digest[i]);
    return text;
}

// A one-entry gzip tar archive.
std::string archive_of(const std::string &name, const std::string &data, int mode = 0755) {
    // Builds one 512-byte tar header in a zeroed block: the name at 0, the mode as 7 octal digits
    // at 100, the size as 11 octal digits at 124, and type '0' (a regular file) at 156.
    std::string block(512, '\0');
    std::memcpy(block.data(), name.data(), name.size());
    std::snprintf(block.data() + 100, 8, "%07o", mode);
    std::snprintf(block.data() + 124, 12, "%011zo", data.size());
    block[156] = '0';
    // The tar checksum is the byte sum of the header with its own 8-byte field counted as spaces.
    // It is then written as six octal digits and a terminator, which leaves the last byte a space.
    std::memset(block.data() + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : block) sum += c;
    std::snprintf(block.data() + 148, 8, "%06o", sum);
    std::string tar = block + data;
    // Data is padded to a whole block, so 1000 bytes get (512 - 488) % 512 = 24 zero bytes. Two
    // zero blocks then mark the end of the archive.
    tar.append((512 - data.size() % 512) % 512, '\0');
    tar.append(1024, '\0');
    auto packed = gzip(tar);
    // If gzip fails, the result is an empty string.
    return packed ? std::string(packed->begin(), packed->end()) : std::string();
}

// An HTTP/1.0 server for one download: it records the request, then sends the
// response in the given pieces (a pause between them) and closes.
class DownloadServer {
  public:
    explicit DownloadServer(std::vector<std::string> pieces, bool silent = false)
        : pieces_(std::move(pieces)), silent_(silent) {
        // Port 0 in the zeroed address lets the kernel pick a free loopback port, and getsockname
        // then reads it back into port.
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        bind(listener_, reinterpret_cast<sockaddr *>(&address), length);
        listen(listener_, 4);
        getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &length);
        port = std::to_string(ntohs(address.sin_port));
        // The thread starts only after port is set, so the test can use port as soon as the
        // constructor returns.
        thread_ = std::thread([this] { serve(); });
    }
    ~DownloadServer() {
        // stop_ ends the silent wait, and shutting down the listener wakes an accept still waiting
        // for a client, so serve returns. Only then is the thread joined and the socket closed.
        stop_ = true;
        shutdown(listener_, SHUT_RDWR);
        thread_.join();
        close(listener_);
    }
    std::string port;
    // Holds the raw request bytes, written by the server thread. The tests read it after the
    // download has finished.
    std::string request;

  private:
    void serve() {
        const int fd = accept(listener_, nullptr, nullptr);
        if (fd < 0) return;
        char buffer[1024];
        // Reads until the header's blank line arrives, or until the client closes the connection
        // or the read fails.
        while (request.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            request.append(buffer, static_cast<size_t>(n));
        }
        if (silent_) {
            while (!stop_) std::this_thread::sleep_for(20ms);
        } else {
            for (const std::string &piece : pieces_) {
                // MSG_NOSIGNAL turns a write to a client that has already closed into an error
                // instead of SIGPIPE. The 30 ms pause makes it likely that each piece reaches the
                // client in its own read.
                send(fd, piece.data(), piece.size(), MSG_NOSIGNAL);
                std::this_thread::sleep_for(30ms);
            }
        }
        // Closing the connection marks the end of the HTTP/1.0 body.
        close(fd);
    }
    int listener_ = -1;
    std::vector<std::string> pieces_;
    bool silent_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class Updater : public testing::Test {
  protected:
    std::string root;
    zp_update_metadata metadata;
    void SetUp() override {
        zp_settings_set_defaults();
        // zp_updater_start also runs in TearDown, which follows tests that call
        // zp_updater_shutdown.
        zp_updater_start();
        const auto tmp = zp_get_tmp_path_copy();
        root = (tmp ? *tmp : std::string("/tmp")) + "/zp_update_test_XXXXXX";
        // mkdtemp replaces the XXXXXX in root's own buffer with a unique name.
        ASSERT_NE(mkdtemp(root.data()), nullptr);
        // The "running executable" of these tests: a small ELF for this machine.
        write_file(root + "/installed", read_file("/bin/true"));
        ASSERT_EQ(chmod((root + "/installed").c_str(), 0755), 0);
        const std::string folder = root + "/private";
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
        metadata.download_host = "127.0.0.1";
        metadata.download_path = "/updates/rudozori.tar.gz";
        // The installed file is the executable to be replaced. The private folder, with mode 0700,
        // receives the download and the update script.
        metadata.current_executable_path = root + "/installed";
        metadata.folder = folder;
        metadata.local_tmp_path = folder + "/" + ZP_UPDATE_ARCHIVE_NAME;
    }
    void TearDown() override {
        zp_updater_start();
        zp_delete_directory(root.c_str());
        zp_settings_set_defaults();
        zp_set_thread_state(ZP_CLIENT_THREAD, ZP_THREAD_STATE_INACTIVE);
    }
    // Gives the path where the new executable waits beside the installed one until the script
    // moves it.
    std::string staged() const { return metadata.current_executable_path + ZP_UPDATE_STAGED_SUFFIX; }
    bool exists(const std::string &path) const {
        struct stat st {};
        // Uses lstat, so a symbolic link counts as existing even when its target does not.
        return lstat(path.c_str(), &st) == 0;
    }
};

}  // namespace

TEST(UpdaterChecks, PathsAndChecksumsFromARequest) {
    const struct {
        std::string path;
        bool ok;
    } paths[] = {
        {"/update/rudozori-linux.tar.gz", true},
        {"/" + std::string(253, 'a'), true},
        {"/" + std::string(254, 'a'), false},
        {"relative/path", false},
        {"", false},
        {"/a b", false},
        {"/a\r\nHost: evil", false},
        {"/tab\there", false},
    };
    // Paths must be absolute and at most 254 characters in all, as the cases with 253 and 254 'a'
    // after the slash show, and must contain no space, tab, CR or LF.
    for (const auto &c : paths) EXPECT_EQ(zp_update_path_acceptable(c.path), c.ok) << c.path;

    const struct {
        const char *md5;
        bool ok;
    } sums[] = {
        {"900150983cd24fb0d6963f7d28e17f72", true},  {"900150983CD24FB0D6963F7D28E17F72", true},
        {"900150983cd24fb0d6963f7d28e17f7", false},  {"", false},
        {"900150983cd24fb0d6963f7d28e17f72a", false}, {"z00150983cd24fb0d6963f7d28e17f72", false},
    };
    // The MD5 text must be exactly 32 hexadecimal digits. Either case is accepted, but 31 or 33
    // digits, or a non-hex digit, are not.
    for (const auto &c : sums) EXPECT_EQ(zp_update_md5_acceptable(c.md5), c.ok) << c.md5;
}

TEST_F(Updater, ChecksumIsComparedWhole) {
    const std::string file = root + "/download";
    // The file holds three bytes, and the first case's checksum is their MD5.
    write_file(file, "abc");
    const struct {
        const char *checksum;
        bool passes;
    } cases[] = {
        {"900150983cd24fb0d6963f7d28e17f72", true},
        {"900150983CD24FB0D6963F7D28E17F72", true},
        {"900150", false},  // a prefix of the digest
        {"", false},
        {"00000000000000000000000000000000", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.checksum);
        // Starting from the opposite of the expected value makes a call that never assigns result
        // fail the check.
        bool result = !c.passes;
        const std::string out =
            captured_output([&] { result = zp_validate_md5_sum(file, c.checksum); });
        EXPECT_EQ(result, c.passes);
        // The log always shows the computed digest in lowercase, whatever the case or length of
        // the given checksum.
        EXPECT_TRUE(contains(out, c.passes ? "Update passed checksum validation: "
                                             "900150983cd24fb0d6963f7d28e17f72"
                                           : "Update failed checksum validation: "
                                             "900150983cd24fb0d6963f7d28e17f72"))
            << out;
    }
    bool result = true;
    const std::string out =
        captured_output([&] { result = zp_validate_md5_sum(root + "/missing", cases[0].checksum); });
    EXPECT_FALSE(result);
    EXPECT_TRUE(contains(out, "Failed to open update for checksum validation")) << out;
}

TEST_F(Updater, RequestsThatAreRefusedChangeNothing) {
    const std::string md5 = "900150983cd24fb0d6963f7d28e17f72";
    const struct {
        const char *why;
        std::optional<std::string> host, path, checksum;
        zp_update_channel channel;
        bool update_allowed, allow_http, terminating;
        const char *message;
    } cases[] = {
        {"update_allowed off", "updates.example", "/u.tar.gz", md5, zp_update_channel::stream,
         false, false, false, "update_allowed is off"},
        {"plain HTTP channel", "updates.example", "/u.tar.gz", md5, zp_update_channel::http, true,
         false, false, "taken from the authenticated stream only"},
        {"missing md5", "updates.example", "/u.tar.gz", std::nullopt, zp_update_channel::stream,
         true, false, false, "incomplete update request"},
        {"missing host", std::nullopt, "/u.tar.gz", md5, zp_update_channel::stream, true, false,
         false, "incomplete update request"},
        {"host with a bad port", "updates.example:0", "/u.tar.gz", md5, zp_update_channel::stream,
         true, false, false, "is not a host"},
        {"path with a line break", "updates.example", "/u\r\nX: y", md5,
         zp_update_channel::stream, true, false, false, "the path must start with '/'"},
        {"short md5", "updates.example", "/u.tar.gz", "900150", zp_update_channel::stream, true,
         false, false, "not 32 hexadecimal digits"},
        {"client shutting down", "updates.example", "/u.tar.gz", md5, zp_update_channel::stream,
         true, false, true, "the client is shutting down"},
    };
    // Each case breaks one condition of an otherwise acceptable request. The output must name the
    // reason and must not contain the line that an accepted request prints.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        zp_settings_set_is_update_allowed(c.update_allowed);
        zp_settings_set_allow_http_updates(c.allow_http);
        zp_set_thread_state(ZP_CLIENT_THREAD, c.terminating ? ZP_THREAD_STATE_TERMINATING
                                                            : ZP_THREAD_STATE_ACTIVE);
        const std::string out = captured_output(
            [&] { zp_handle_update_request(c.host, c.path, c.checksum, c.channel); });
        EXPECT_TRUE(contains(out, c.message)) << out;
        EXPECT_FALSE(contains(out, "Received an auto-update request")) << out;
        EXPECT_FALSE(zp_settings_get_is_updating_binary());
        EXPECT_EQ(zp_settings_get_update_attempts(), 0) << "a refused request is no attempt";
    }
}

TEST_F(Updater, AttemptLimitAndOneUpdateAtATime) {
    zp_set_thread_state(ZP_CLIENT_THREAD, ZP_THREAD_STATE_ACTIVE);
    std::string closed_port;
    {
        // The probe server is destroyed at once, so nothing listens on its port any more and
        // connecting to it fails.
        DownloadServer probe({});
        closed_port = probe.port;
    }
    const std::string host = "127.0.0.1:" + closed_port;
    const std::string md5 = "900150983cd24fb0d6963f7d28e17f72";
    auto request = [&] {
        return captured_output([&] {
            zp_handle_update_request(host, "/u.tar.gz", md5, zp_update_channel::stream);
            // The attempt fails at connecting; wait for the update thread to give up.
            for (int i = 0; i < 200 && zp_settings_get_is_updating_binary(); ++i)
                std::this_thread::sleep_for(50ms);
        });
    };
    // The attempt timestamps are on the monotonic clock.
    const double now = zp_current_monotonic_time_secs();

    // Three attempts at most; a fourth within 12 hours does nothing.
    zp_settings_set_update_attempts(3);
    zp_settings_set_last_update_ts(now);
    std::string out = request();
    // With three attempts already inside the window, the request is dropped without any output and
    // the count stays 3.
    EXPECT_EQ(out, "");
    EXPECT_EQ(zp_settings_get_update_attempts(), 3);

    // One update at a time: a request while one runs does nothing.
    zp_settings_set_update_attempts(0);
    zp_settings_set_is_updating_binary(true);
    out = captured_output(
        [&] { zp_handle_update_request(host, "/u.tar.gz", md5, zp_update_channel::stream); });
    // The busy flag alone refuses the request, also silently, and the count is left untouched.
    EXPECT_EQ(out, "");
    EXPECT_EQ(zp_settings_get_update_attempts(), 0);
    zp_settings_set_is_updating_binary(false);

    // Twelve hours after the last attempt the count starts again.
    zp_settings_set_update_attempts(3);
    // One second past the window, the count is reset and this attempt makes it 1. The failed
    // connection then clears the busy flag and leaves the client thread active.
    zp_settings_set_last_update_ts(now - ZP_UPDATE_ATTEMPT_WINDOW_SECS - 1);
    out = request();
    EXPECT_TRUE(contains(out, "Received an auto-update request for resource: /u.tar.gz")) << out;
    EXPECT_EQ(zp_settings_get_update_attempts(), 1);
    EXPECT_FALSE(zp_settings_get_is_updating_binary()) << "a failed attempt clears the flag";
    EXPECT_EQ(zp_get_thread_state(ZP_CLIENT_THREAD), ZP_THREAD_STATE_ACTIVE);
}

TEST_F(Updater, DownloadStoresTheBodyAfterTheFirstBlankLineAndInstalls) {
    const std::string program = read_file("/bin/true");
    // The archive entry is named with a leading ./, which must still count as inside the folder.
    const std::string archive = archive_of("./rudozori", program);
    // The header's end arrives split across two reads.
    DownloadServer server({"HTTP/1.0 200 OK\r\nContent-Type: application/gzip\r\n\r",
                           "\n" + archive.substr(0, 100), archive.substr(100)});
    metadata.download_port = server.port;
    metadata.md5 = md5_hex(archive);
    std::optional<std::string> script;
    const std::string out = captured_output([&] { script = zp_fetch_update(metadata); });
    // The request must be a bare HTTP/1.0 GET of the configured path, with no other header lines.
    EXPECT_EQ(server.request, "GET /updates/rudozori.tar.gz HTTP/1.0\r\n\r\n");
    // On success, the result is the path of update.sh in the private folder.
    ASSERT_EQ(script, metadata.folder + "/update.sh") << out;
    EXPECT_TRUE(contains(out, "Update passed checksum validation")) << out;

    // The new executable waits beside the old one: complete, synced, 0755.
    EXPECT_EQ(read_file(staged()), program);
    struct stat st {};
    ASSERT_EQ(stat(staged().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    // The running executable is untouched until the script runs.
    EXPECT_EQ(read_file(metadata.current_executable_path), program);
    // The script carries no path: they arrive as arguments.
    const std::string text = read_file(*script);
    EXPECT_FALSE(contains(text, root)) << text;
    EXPECT_TRUE(contains(text, "mv -f -- \"$executable.update\" \"$executable\"")) << text;
    EXPECT_FALSE(exists(metadata.local_tmp_path)) << "the download is removed once unpacked";
}

TEST_F(Updater, ABodyHoldingABlankLineIsStoredUnchanged) {
    // The body contains blank lines of its own. Only the response's first blank line, which ends
    // the header, may be cut.
    const std::string body = "first\r\n\r\nsecond\r\n\r\n";
    DownloadServer server({"HTTP/1.0 200 OK\r\n\r\n" + body});
    metadata.download_port = server.port;
    metadata.md5 = md5_hex(body + "x");  // fails, so the download stays for inspection
    std::optional<std::string> script;
    captured_output([&] { script = zp_fetch_update(metadata); });
    EXPECT_EQ(script, std::nullopt);
    EXPECT_EQ(read_file(metadata.local_tmp_path), body);
}

TEST_F(Updater, FailedDownloadsAndArchivesLeaveTheProgramAlone) {
    const std::string program = read_file("/bin/true");
    const std::string good = archive_of("rudozori", program);
    const std::string not_elf = archive_of("rudozori", "#!/bin/sh\necho not a program\n");
    const std::string escape = archive_of("../rudozori", program);
    const struct {
        const char *why;
        std::vector<std::string> pieces;
        std::string md5;
        const char *message;
    } cases[] = {
        {"wrong checksum", {"HTTP/1.0 200 OK\r\n\r\n" + good}, md5_hex(good + "?"),
         "Update failed checksum validation"},
        {"error page", {"HTTP/1.0 404 Not Found\r\n\r\n<html>gone</html>"}, md5_hex(good),
         "Update failed checksum validation"},
        {"truncated archive", {"HTTP/1.0 200 OK\r\n\r\n" + good.substr(0, good.size() / 2)},
         md5_hex(good.substr(0, good.size() / 2)), "Failed to inflate .tar archive"},
        {"not an executable", {"HTTP/1.0 200 OK\r\n\r\n" + not_elf}, md5_hex(not_elf),
         "is not an executable for this machine"},
        {"name leaving the folder", {"HTTP/1.0 200 OK\r\n\r\n" + escape}, md5_hex(escape),
         "would leave the update folder"},
        {"no header end", {"HTTP/1.0 200 OK\r\nX: y\r\n"}, md5_hex(good),
         "Update response ended before its header did"},
        {"endless header", {"HTTP/1.0 200 OK\r\n" + std::string(70000, 'h')}, md5_hex(good),
         "Update response header is larger than"},
    };
    // The 404 body passes through to the checksum and fails there. The truncated archive's MD5
    // matches its own bytes, so its failure moves on to inflation. Resolved from root/private, the
    // name ../rudozori would be root/rudozori, which the checks below require not to exist. The
    // endless header is 70000 bytes with no blank line.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        DownloadServer server(c.pieces);
        metadata.download_port = server.port;
        metadata.md5 = c.md5;
        std::optional<std::string> script;
        const std::string out = captured_output([&] { script = zp_fetch_update(metadata); });
        EXPECT_EQ(script, std::nullopt);
        EXPECT_TRUE(contains(out, c.message)) << out;
        // After any failure there is no staged executable and no file outside the folder, and the
        // installed copy is unchanged byte for byte.
        EXPECT_FALSE(exists(staged()));
        EXPECT_FALSE(exists(root + "/rudozori"));
        EXPECT_EQ(read_file(metadata.current_executable_path), program);
    }
}

TEST_F(Updater, ShutdownStopsADownloadFromASilentServer) {
    // The server accepts the connection but never answers, so the download is left waiting for a
    // response.
    DownloadServer server({}, true);
    metadata.download_port = server.port;
    metadata.md5 = md5_hex("x");
    // Starting from a non-empty value shows that zp_fetch_update really returned and assigned
    // nullopt.
    std::optional<std::string> script = "unset";
    std::string out;
    std::thread download([&] { out = captured_output([&] { script = zp_fetch_update(metadata); }); });
    std::this_thread::sleep_for(500ms);
    const auto start = std::chrono::steady_clock::now();
    // The shutdown must end the download in under three seconds. out is read only after join, once
    // the download thread has finished writing it.
    zp_updater_shutdown();
    download.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_EQ(script, std::nullopt);
    EXPECT_TRUE(contains(out, "Update download stopped: the client is shutting down")) << out;
}

TEST(UpdaterExecutable, OnlyAnExecutableForThisMachineIsAccepted) {
    const auto self = zp_get_executable_path_copy();
    ASSERT_TRUE(self);
    const auto tmp = zp_get_tmp_path_copy();
    std::string dir = (tmp ? *tmp : std::string("/tmp")) + "/zp_elf_test_XXXXXX";
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    write_file(dir + "/script", "#!/bin/sh\n");
    std::string other = read_file("/bin/true");
    ASSERT_GT(other.size(), 20u);
    // Byte 18 of an ELF header begins the e_machine field, so flipping it gives an executable for
    // another machine.
    other[18] = static_cast<char>(other[18] ^ 0x55);  // another machine
    write_file(dir + "/other_machine", other);
    ASSERT_EQ(symlink("/bin/true", (dir + "/link").c_str()), 0);
    const struct {
        std::string path;
        bool ok;
    } cases[] = {
        {"/bin/true", true},          {dir + "/script", false}, {dir + "/other_machine", false},
        {dir + "/link", false},       {dir, false},             {dir + "/missing", false},
    };
    // The reference is the test binary's own executable. A symbolic link to a valid executable, a
    // directory and a missing path are all rejected, as are the script and the file for another
    // machine.
    for (const auto &c : cases) EXPECT_EQ(zp_update_executable_matches(c.path, *self), c.ok) << c.path;
    zp_delete_directory(dir.c_str());
}
