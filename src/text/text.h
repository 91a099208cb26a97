// Every text a program shows a person, in Polish and in English: one id per
// text, one table per language (texts_pl.cpp, texts_en.cpp), and text(id) in
// the language chosen at the program's start. Records, reports, the wire and
// the server's texts are no part of it: they stay the same in any language.
//
// A text with values has numbered places, {1} to {9}, that fill() puts the
// program's values into; a table's text is never a printf format.
#pragma once

#include <initializer_list>
#include <string>

enum class Language { pl, en };

// The texts, in the order of both tables. To add one: a name here, then one
// line at the same place in texts_pl.cpp and in texts_en.cpp.
enum class Text : int {
    // A run's start and end (src/update/worker.cpp).
    ChosenPort,
    ChosenDevice,
    NoPortChosen,
    WaitingForVmc,
    DetectOk,
    NoAnswer,
    DetectFailed,
    NotConfirmed,
    Interrupted,
    LinkLost,
    CannotOpen,
    PortMissing,
    PortNotSerial,
    PortFailed,
    PortNoPermission,
    PortHeld,
    CloseCaption,
    // The production line's station (src/update/station.cpp).
    WaitingForLeave,
    WaitingForNext,
    AlreadyUpdated,
    PortAway,
    // Judging a firmware (src/update/accept.cpp, package.cpp, signature.cpp).
    ImageTooLarge,
    BadImage,
    OlderRelease,
    ExpiredOnline,
    ExpiredOffline,
    ClockBehind,
    NoRelease,
    BadKeys,
    OlderKeys,
    RevokedKey,
    ExpiredKeys,
    Reading,
    ReadingOk,
    ReadingFailed,
    CannotReadFile,
    BadPackage,
    BadSum,
    SignedOnly,
    BadHex,
    NoSignature,
    BadSignature,
    OtherDevice,
    NotChanged,
    // The firmware cache (src/update/cache.cpp).
    Searching,
    SearchOk,
    SearchFailed,
    NotCached,
    FromCache,
    CannotKeep,
    CannotReadCache,
    // The download and the writing (src/update/download.cpp, flash.cpp).
    Downloading,
    DownloadOk,
    DownloadFailed,
    Erasing,
    EraseOk,
    Programming,
    ProgrammingPercent,
    ProgrammingOk,
    NoAnswerBlock,
    Success,
    FinishedWithErrors,
    // The server's answers while downloading (src/server/retry.cpp).
    ServerAnswers,
    ServerAnswersCode,
    NameNotFound,
    Refused,
    ServerSilent,
    CutShort,
    // --sync, one line an entry of the catalogue (src/update/sync.cpp).
    SyncKept,
    SyncNotKept,
    SyncNotUnderstood,
    SyncNoAnswer,
    SyncServerSaid,
    SyncServerSaidText,
    SyncBadReply,
    SyncBadPackage,
    SyncBadSum,
    SyncNotFirmware,
    SyncTooLarge,
    SyncBadImage,
    SyncNoSignature,
    SyncBadSignature,
    SyncOtherPrefix,
    SyncOtherVmcs,
    SyncNotTheEntry,
    SyncBoundReached,
    SyncCannotKeep,
    // The windows: the one run and the production line (src/ui, src/cli).
    VersionLabel,
    UpdateCaption,
    RunningCaption,
    LineCaption,
    FwVersionLabel,
    FwSizeLabel,
    LineTitle,
    LineStart,
    LineStop,
    LineStopping,
    LineIdle,
    LineUnticked,
    LineCounts,
    LineKeys,
    // vmc-flash's question before the erase and the time its bar says is
    // left; vmc-ymodem's lines.
    ConfirmErase,
    BarTimeLeft,
    YmodemProgress,
    YmodemUnclosed,
    YmodemNotKept,
    // The command-line programs' usage errors, summaries and errors (src/cli,
    // src/ymodem, src/app/options.cpp): each after the program's name.
    UsageSeeHelp,
    UsageNeedsValue,
    UsageTakesNoValue,
    UsagePortName,
    UsagePortTwice,
    UsageServer,
    UsageLang,
    UsageAttempts,
    UsageFileName,
    UsageUnknown,
    UsageNotTogether,
    UsageSeveralYes,
    UsageLoopWith,
    UsageUniqueIds,
    UsageLoopYes,
    UsageSyncAlone,
    UsageListCacheAlone,
    UsagePortNeeded,
    UsageSamePort,
    FlashUpdatedCount,
    FlashPortRuns,
    FlashRunsUpdated,
    FlashNoTerminal,
    FlashCacheNotRead,
    FlashCacheEmpty,
    FlashNoStateFolder,
    FlashSyncDone,
    FlashSyncStopped,
    FlashSyncNoListing,
    FlashSyncPartly,
    FlashNoPortFound,
    FlashNoPortOpens,
    FlashCannotReadFirmware,
    YmodemRefusedHeader,
    YmodemRemoteCancel,
    YmodemSilent,
    YmodemRefusedBlock,
    YmodemNoClose,
    YmodemUnknownResult,
    YmodemCannotOpen,
    YmodemCannotRead,
    YmodemEndUnacknowledged,
    YmodemSendFailed,
    YmodemSent,
    YmodemCannotCreate,
    YmodemCannotWrite,
    YmodemReceiveFailed,
    YmodemNoFile,
    YmodemIncomplete,
    YmodemKeptLast,
    YmodemNoClosingHeader,
    YmodemReceived,
    YmodemBadLang,
    YmodemCannotOpenPort,
    AppUnknownOption,
    AppServerNoValue,
    AppBadServer,
    AppLangNoValue,
    AppBadLang,
    AppNoSettingsPlace,
    // Reasons the layers below the front ends give, put after a path or into
    // a message above them (src/sys, src/record, src/server, src/update): from
    // ReasonNotRegular to OutcomeInterrupted, each differs between the tables.
    ReasonNotRegular,
    ReasonLink,
    ReasonOtherUser,
    ReasonOthersMayWrite,
    ReasonTooLarge,
    ReasonStopped,
    ReasonLocked,
    ReasonShortWrite,
    ReasonNotTakenBack,
    ReasonNoStateFolder,
    ReasonSystemError,
    CannotWriteRecord,
    FolderParentOpen,
    FolderIsLink,
    FolderOtherUser,
    FolderOthersMayWrite,
    FolderNotFolder,
    AddressEmpty,
    AddressHostChar,
    AddressHostShape,
    AddressHostLong,
    AddressIpv4,
    AddressPort,
    SettingsUnreadable,
    SettingsTooBig,
    SettingsNoSetting,
    SettingsUnknownKey,
    SettingsBadSource,
    SettingsRepeatedSource,
    SettingsBadReport,
    SettingsRepeatedReport,
    SettingsBadLanguage,
    SettingsRepeatedLanguage,
    SettingsBadServer,
    SettingsRepeatedServer,
    SyncNoListing,
    UpdaterNeedsTerminal,
    UpdaterCannotDraw,
    // What each exit status means, after its number (vmc-flash's last line).
    OutcomeUpdated,
    OutcomeBadUsage,
    OutcomeNoVmc,
    OutcomeAttemptsUsedUp,
    OutcomeNotFirmware,
    OutcomeImageRefused,
    OutcomeMissingAcks,
    OutcomeNotConfirmed,
    OutcomeLinkLost,
    OutcomeHungUp,
    OutcomeNotCached,
    OutcomeSyncIncomplete,
    OutcomeAlreadyUpdated,
    OutcomeInterrupted,
    // The --help texts (vmc-flash, vmc-ymodem, vmc-updater).
    FlashUsage,
    YmodemUsage,
    UpdaterUsage,
    count
};
constexpr int kTextCount = static_cast<int>(Text::count);

// A table's line: the id it is for (checked against its place) and its text.
struct TextEntry {
    Text id;
    const char* text;
};
extern const TextEntry texts_pl[kTextCount];
extern const TextEntry texts_en[kTextCount];

// True when every entry of a table stands at its id's place and has a text:
// each table checks itself so when it is built.
template <int N>
constexpr bool complete(const TextEntry (&table)[N]) {
    for (int i = 0; i < N; ++i)
        if (static_cast<int>(table[i].id) != i || table[i].text == nullptr ||
            table[i].text[0] == '\0')
            return false;
    return true;
}

// The language every text is shown in: chosen once at the program's start
// (system, settings file, --lang), before any run or thread begins, and only
// read after that. Polish until then, as the programs always spoke.
extern Language textLanguage;

const char* text(Text id, Language language);
inline const char* text(Text id) { return text(id, textLanguage); }

// pattern with {1}..{9} replaced by the values given (the first is {1}); a
// place with no value, and every other brace, stays as it is.
std::string fill(const char* pattern, std::initializer_list<std::string> values);
inline std::string fillText(Text id, std::initializer_list<std::string> values) {
    return fill(text(id), values);
}

// "pl" or "en"; false for anything else.
bool parseLanguage(const std::string& name, Language* language);
const char* languageName(Language language);

// POSIX: the language of a locale name as LC_ALL, LC_MESSAGES or LANG holds
// it (the first one set and not empty is given). Unset, "C", "POSIX" and
// "C.<codeset>" (the locale of scripts and services), or "pl...": Polish;
// any other: English.
Language languageOfLocale(const char* name);

// The system's language: the user's UI language on Windows (Polish for
// LANG_POLISH, else English), the locale's (LC_ALL, LC_MESSAGES, LANG) on
// POSIX. One file per platform.
Language systemLanguage();
