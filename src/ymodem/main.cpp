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
constexpr const char* kProgram = "vmc-ymodem";

void usage(FILE* out) {
    std::fputs(fillText(Text::YmodemUsage, {std::to_string(kReceiveCapacity)}).c_str(), out);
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
            return text(Text::YmodemRefusedHeader);
        case ymodem::kSendRemoteCan:
            return text(Text::YmodemRemoteCancel);
        case ymodem::kSendSilent:
            return text(Text::YmodemSilent);
        case ymodem::kSendRefused:
            return text(Text::YmodemRefusedBlock);
        case ymodem::kSendUnclosed:
            return text(Text::YmodemNoClose);
        default:
            return text(Text::YmodemUnknownResult);
    }
}

// One line on stderr: the program's name, then the text.
void sayError(const std::string& line) { std::fprintf(stderr, "%s: %s\n", kProgram, line.c_str()); }

int doSend(const char* file) {
    FILE* f = std::fopen(file, "rb");
    if (!f) {
        sayError(fillText(Text::YmodemCannotOpen, {file}));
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
        sayError(fillText(Text::YmodemCannotRead, {file}));
        return kExitFailed;
    }
    std::vector<char> name(baseName(file), baseName(file) + std::strlen(baseName(file)) + 1);
    int result = ymodem::ymodem_send(*comPort, data.data(), data.size(), name.data());
    console.endProgressLine();
    if (result == ymodem::kSendEndUnacknowledged) sayError(text(Text::YmodemEndUnacknowledged));
    if (result != ymodem::kSendOk && result != ymodem::kSendEndUnacknowledged) {
        sayError(
            fillText(Text::YmodemSendFailed, {std::to_string(result), sendResultText(result)}));
        return kExitFailed;
    }
    std::printf("%s: %s\n", kProgram,
                fillText(Text::YmodemSent, {std::to_string(data.size())}).c_str());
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
            sayError(fillText(Text::YmodemCannotCreate, {part}));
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
            sayError(fillText(Text::YmodemCannotWrite, {file}));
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
        sayError(fillText(Text::YmodemReceiveFailed,
                          {text(end == ymodem::BatchEnd::kClosed ? Text::YmodemNoFile
                                                                 : Text::YmodemIncomplete)}));
        return kExitFailed;
    }
    if (end == ymodem::BatchEnd::kBroken) {
        sayError(fillText(Text::YmodemKeptLast,
                          {file, writer.keptName, std::to_string(writer.keptSize)}));
        return kExitFailed;
    }
    if (end == ymodem::BatchEnd::kUnclosed) sayError(text(Text::YmodemNoClosingHeader));
    std::printf("%s: %s\n", kProgram,
                fillText(Text::YmodemReceived, {std::to_string(writer.keptSize)}).c_str());
    return kExitOk;
}
}  // namespace

int main(int argc, char** argv) {
    // The language of the progress lines: --lang first, else the system's.
    textLanguage = systemLanguage();
    if (argc >= 2 && std::strcmp(argv[1], kLangOption) == 0) {
        if (argc < 3 || !parseLanguage(argv[2], &textLanguage)) {
            sayError(text(Text::YmodemBadLang));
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
        std::fputs(versionText(kProgram).c_str(), stdout);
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
        sayError(fillText(Text::YmodemCannotOpenPort, {argv[2]}));
        return kExitFailed;
    }
    int rc = send ? doSend(argv[3]) : doReceive(argv[3]);
    comPort->close();
    return rc;
}
