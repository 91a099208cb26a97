// vmc-ymodem: the YMODEM facility on its own, for the bench and the tests.
//   vmc-ymodem send PORT FILE      sends FILE under its base name
//   vmc-ymodem receive PORT FILE   receives one batch, writes each whole file to FILE
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/options.h"
#include "serial/comport.h"
#include "status/printable.h"
#include "status/view.h"
#include "sys/sys.h"
#include "text/text.h"
#include "ymodem/ymodem.h"

namespace {
// The updater's own opening of a port: the time-out value of its port search.
constexpr unsigned long kOpenTimeOutMs = 20;
// Largest file that receive accepts (a file is stored in whole blocks).
constexpr unsigned long kReceiveCapacity = 16ul * 1024 * 1024;
// The received file is written under FILE with this added, then renamed.
constexpr char kPartSuffix[] = ".part";

constexpr int kExitFailed = 1;  // kExitOk and kExitUsage come from ui/options.h

// Status log on stdout: cLog lines one by one, cUpdate lines (the send
// progress) rewritten in place on one line. The facility's texts are in
// Windows-1250 ("Aktualizuj\xEA..."): a terminal that takes UTF-8 gets them
// so, any other their bytes as they are (a Windows console's code page).
class ConsoleView : public UpdateView {
public:
    void logAdd(const char* text) override {
        endProgressLine();
        const std::string shown = inTerminalsEncoding(text);
        std::fputs(shown.c_str(), stdout);
        if (shown.empty() || shown.back() != '\n') std::fputc('\n', stdout);
        std::fflush(stdout);
    }
    void logDelete(int) override {}
    void logInsert(int, const char* text) override {
        std::printf("\r%s", inTerminalsEncoding(text).c_str());
        std::fflush(stdout);
        onProgressLine = true;
    }
    void showVersion(const char*) override {}
    void showSize(const char*) override {}
    void enableButton(const char*) override {}
    void endProgressLine() {
        if (onProgressLine) std::fputc('\n', stdout);
        onProgressLine = false;
    }

    bool utf8 = false;  // the terminal takes UTF-8

private:
    std::string inTerminalsEncoding(const char* text) const {
        return utf8 ? utf8FromWindows1250(text) : std::string(text);
    }
    bool onProgressLine = false;
};

ConsoleView console;
constexpr const char* kLangOption = "--lang";

void usage(FILE* out) {
    std::fprintf(out,
                 "usage: vmc-ymodem [--lang pl|en] send PORT FILE\n"
                 "       vmc-ymodem [--lang pl|en] receive PORT FILE\n"
                 "       vmc-ymodem --help | --version\n"
                 "PORT is COMn (as the updater opens it) or a device path; 115200 baud, 8N1.\n"
                 "--lang: the language of the progress lines; default: the system's (Polish\n"
                 "for a Polish locale or none set, else English).\n"
                 "send: sends FILE under its base name as a YMODEM batch of one file.\n"
                 "receive: receives one YMODEM batch (files up to %lu bytes) and writes\n"
                 "         each file that arrives whole to FILE: the last whole one stays.\n"
                 "Both wait for the other side to start without limit. Exit status 0 when\n"
                 "the receiver took every block and the file's end and then acknowledged\n"
                 "the closing header, or hung up or stopped asking for it once it went\n"
                 "out (send; a note says so), or every file of the batch arrived whole\n"
                 "(receive).\n",
                 kReceiveCapacity);
}

const char* baseName(const char* path) {
    const char* base = path;
    for (const char* p = path; *p; p++)
        if (*p == '/' || *p == '\\') base = p + 1;
    return base;
}

const char* sendResultText(int result) {
    switch (result) {
        case ymodem::kSendCancelled:
            return "the receiver did not start or refused the header (transfer cancelled)";
        case ymodem::kSendRemoteCan:
            return "the receiver cancelled the transfer";
        case ymodem::kSendSilent:
            return "the receiver stopped answering";
        case ymodem::kSendRefused:
            return "the receiver kept refusing a block (transfer cancelled)";
        case ymodem::kSendUnclosed:
            return "the receiver acknowledged the file's end but did not take the closing "
                   "header, so it may not keep the file (transfer cancelled)";
        default:
            return "unknown result";
    }
}

int doSend(const char* file) {
    FILE* f = std::fopen(file, "rb");
    if (!f) {
        std::fprintf(stderr, "vmc-ymodem: cannot open %s\n", file);
        return kExitFailed;
    }
    std::vector<unsigned char> data;
    unsigned char chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0)
        data.insert(data.end(), chunk, chunk + n);
    bool readError = std::ferror(f) != 0;
    std::fclose(f);
    if (readError || data.size() > 0xFFFFFFFFul) {
        std::fprintf(stderr, "vmc-ymodem: cannot read %s\n", file);
        return kExitFailed;
    }
    std::vector<char> name(baseName(file), baseName(file) + std::strlen(baseName(file)) + 1);
    int result = ymodem::ymodem_send(*comPort, data.data(), data.size(), name.data());
    console.endProgressLine();
    if (result == ymodem::kSendEndUnacknowledged)
        std::fprintf(stderr,
                     "vmc-ymodem: the receiver took every block and the file's end, then hung "
                     "up or stopped answering once the closing header went out: its "
                     "acknowledgement of it never came\n");
    if (result != ymodem::kSendOk && result != ymodem::kSendEndUnacknowledged) {
        std::fprintf(stderr, "vmc-ymodem: send failed (%d): %s\n", result, sendResultText(result));
        return kExitFailed;
    }
    std::printf("vmc-ymodem: sent %zu bytes\n", data.size());
    return kExitOk;
}

// Writes each file that arrives whole to FILE, under a temporary name first
// and renamed when written: FILE is never a part of a file, and a later file
// of the batch that breaks leaves the last whole one there.
class FileWriter : public ymodem::FileKeeper {
public:
    explicit FileWriter(const char* target)
        : file(target), part(std::string(target) + kPartSuffix) {}

    bool keep(const char* name, const unsigned char* data, uint32_t size) override {
        FILE* f = std::fopen(part.c_str(), "wb");
        if (!f) {
            std::fprintf(stderr, "vmc-ymodem: cannot create %s\n", part.c_str());
            return false;
        }
        bool ok = std::fwrite(data, 1, size, f) == size;
        ok = std::fclose(f) == 0 && ok;
        if (ok && std::rename(part.c_str(), file.c_str()) != 0) {
            // Windows does not rename onto an existing file.
            std::remove(file.c_str());
            ok = std::rename(part.c_str(), file.c_str()) == 0;
        }
        if (!ok) {
            std::remove(part.c_str());
            std::fprintf(stderr, "vmc-ymodem: cannot write %s\n", file.c_str());
            return false;
        }
        keptName = name;
        keptSize = size;
        kept++;
        return true;
    }

    std::string file, part, keptName;
    uint32_t keptSize = 0;
    unsigned kept = 0;  // whole files written
};

int doReceive(const char* file) {
    std::vector<unsigned char> buffer(kReceiveCapacity);
    ymodem::BatchEnd end = ymodem::BatchEnd::kBroken;
    FileWriter writer(file);
    ymodem::ymodem_receive(*comPort, buffer.data(), buffer.size(), &end, &writer);
    if (writer.kept == 0) {
        std::fprintf(stderr, "vmc-ymodem: receive failed: %s\n",
                     end == ymodem::BatchEnd::kClosed ? "the batch held no file"
                                                      : "the transfer did not complete");
        return kExitFailed;
    }
    if (end == ymodem::BatchEnd::kBroken) {
        std::fprintf(stderr,
                     "vmc-ymodem: receive failed: the transfer did not complete; %s holds the "
                     "last file that arrived whole (%s, %u bytes)\n",
                     file, writer.keptName.c_str(), static_cast<unsigned>(writer.keptSize));
        return kExitFailed;
    }
    if (end == ymodem::BatchEnd::kUnclosed)
        std::fprintf(stderr, "vmc-ymodem: the batch ended without its closing header\n");
    std::printf("vmc-ymodem: received %u bytes\n", static_cast<unsigned>(writer.keptSize));
    return kExitOk;
}
}  // namespace

int main(int argc, char** argv) {
    // The language of the progress lines: --lang first, else the system's.
    textLanguage = systemLanguage();
    if (argc >= 2 && std::strcmp(argv[1], kLangOption) == 0) {
        if (argc < 3 || !parseLanguage(argv[2], &textLanguage)) {
            std::fprintf(stderr, "vmc-ymodem: --lang takes pl or en\n");
            usage(stderr);
            return kExitUsage;
        }
        argv[2] = argv[0];
        argv += 2;
        argc -= 2;
    }
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        usage(stdout);
        return kExitOk;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::fputs(versionText("vmc-ymodem").c_str(), stdout);
        return kExitOk;
    }
    bool send = argc == 4 && std::strcmp(argv[1], "send") == 0;
    bool receive = argc == 4 && std::strcmp(argv[1], "receive") == 0;
    if (!send && !receive) {
        usage(stderr);
        return kExitUsage;
    }
    console.utf8 = terminalTakesUtf8();
    ymodemLog.view = &console;
    if (!comPort->open(argv[2], baudrate, kOpenTimeOutMs)) {
        std::fprintf(stderr, "vmc-ymodem: cannot open port %s\n", argv[2]);
        return kExitFailed;
    }
    int rc = send ? doSend(argv[3]) : doReceive(argv[3]);
    comPort->close();
    return rc;
}
