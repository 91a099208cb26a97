// The texts in English: ASCII, as the Polish ones. One line a text, in the
// order of `Text` (text.h), with the same places {1}, {2} ... as the Polish
// text of the same id.
#include "text/text.h"

// clang-format off
constexpr TextEntry texts_en[kTextCount] = {
    {Text::ChosenPort, "Selected COM{1}"},
    {Text::ChosenDevice, "Selected {1}"},
    {Text::NoPortChosen, "No COM port selected"},
    {Text::WaitingForVmc, "Waiting for the VMC to start..."},
    {Text::DetectOk, "Detecting the VMC... OK"},
    {Text::NoAnswer, "No answer from the device"},
    {Text::DetectFailed, "Detecting the VMC... ERROR!"},
    {Text::NotConfirmed, "The erase was not confirmed - the VMC was not changed"},
    {Text::Interrupted, "Update interrupted"},
    {Text::LinkLost, "Connection with the VMC lost - power the VMC up again and repeat the update"},
    {Text::CannotOpen, "Cannot open {1}: {2}"},
    {Text::PortMissing, "no such port"},
    {Text::PortNotSerial, "not a serial port"},
    {Text::PortFailed, "system error"},
    {Text::PortNoPermission, "no permission (join the dialout group)"},
    {Text::PortHeld, "in use by another program"},
    {Text::CloseCaption, "Close"},
    {Text::WaitingForLeave, "Waiting for the VMC to be unplugged..."},
    {Text::WaitingForNext, "Waiting for the next VMC..."},
    {Text::AlreadyUpdated, "This VMC is updated already - plug in the next one"},
    {Text::PortAway, "Port gone - waiting for it to come back..."},
    {Text::ImageTooLarge, "Firmware image too large ({1} B, at most {2} B) - the VMC was not changed"},
    {Text::BadImage, "Invalid firmware image - the VMC was not changed"},
    {Text::OlderRelease, "Firmware older than the one installed (release {1}, newest {2}) - the VMC was not changed"},
    {Text::ExpiredOnline, "The server's reply is out of date (valid until {1}) - the VMC was not changed"},
    {Text::ExpiredOffline, "The firmware from the file or the cache has expired (valid until {1}) - the VMC was not changed"},
    {Text::ClockBehind, "The computer's clock is behind (a date before this program was built) - set the date and time; the VMC was not changed"},
    {Text::NoRelease, "The firmware has no release number - the VMC was not changed"},
    {Text::BadKeys, "The list of signing keys is not valid - the VMC was not changed"},
    {Text::OlderKeys, "The list of signing keys is older than the one known (version {1}, newest {2}) - the VMC was not changed"},
    {Text::RevokedKey, "The firmware's signing key has been revoked (list of keys version {1}) - the VMC was not changed"},
    {Text::ExpiredKeys, "The list of signing keys has expired (valid until {1}) - the VMC was not changed"},
    {Text::Reading, "Reading the firmware from the file..."},
    {Text::ReadingOk, "Reading the firmware from the file... OK"},
    {Text::ReadingFailed, "Reading the firmware from the file... ERROR!"},
    {Text::CannotReadFile, "Cannot read the firmware file - the VMC was not changed"},
    {Text::BadPackage, "Invalid firmware package - the VMC was not changed"},
    {Text::BadSum, "The firmware's checksum does not match - the VMC was not changed"},
    {Text::SignedOnly, "Only signed firmware is accepted - the VMC was not changed"},
    {Text::BadHex, "Invalid HEX file (line {1}) - the VMC was not changed"},
    {Text::NoSignature, "The firmware is not signed - the VMC was not changed"},
    {Text::BadSignature, "Invalid firmware signature - the VMC was not changed"},
    {Text::OtherDevice, "The firmware is not meant for this VMC - the VMC was not changed"},
    {Text::NotChanged, " - the VMC was not changed"},
    {Text::Searching, "Looking for firmware in the cache..."},
    {Text::SearchOk, "Looking for firmware in the cache... OK"},
    {Text::SearchFailed, "Looking for firmware in the cache... ERROR!"},
    {Text::NotCached, "No firmware for this VMC in the cache"},
    {Text::FromCache, "Firmware from the cache, kept on {1}"},
    {Text::CannotKeep, "Cannot keep the firmware in the cache: {1}"},
    {Text::CannotReadCache, "Cannot read the cache: {1}"},
    {Text::Downloading, "Downloading the update from the server..."},
    {Text::DownloadOk, "Downloading the update from the server... OK"},
    {Text::DownloadFailed, "Downloading the update from the server... ERROR!"},
    {Text::Erasing, "Erasing the VMC..."},
    {Text::EraseOk, "Erasing the VMC... OK"},
    {Text::Programming, "Programming the VMC..."},
    {Text::ProgrammingPercent, "Programming the VMC... {1}%"},
    {Text::ProgrammingOk, "Programming the VMC... OK"},
    {Text::NoAnswerBlock, "No answer from the device."},
    {Text::Success, "Firmware update completed successfully!"},
    {Text::FinishedWithErrors, "Firmware update completed with errors!"},
    {Text::ServerAnswers, "The server answers: {1} {2}"},
    {Text::ServerAnswersCode, "The server answers: {1}"},
    {Text::NameNotFound, "Server unreachable: name {1} not found"},
    {Text::Refused, "Server unreachable: connection refused ({1}:{2})"},
    {Text::ServerSilent, "The server does not answer within {1} s"},
    {Text::CutShort, "The server cut its answer short"},
    {Text::SyncKept, "{1} {2}: kept in the cache"},
    {Text::SyncNotKept, "{1} {2}: not kept - {3}"},
    {Text::SyncNotUnderstood, "Catalogue line not understood: {1}"},
    {Text::SyncNoAnswer, "no answer from the server"},
    {Text::SyncServerSaid, "the server answered {1}"},
    {Text::SyncServerSaidText, "the server answered {1}: {2}"},
    {Text::SyncBadReply, "the server's answer is incomplete or damaged"},
    {Text::SyncBadPackage, "invalid firmware package"},
    {Text::SyncBadSum, "the firmware's checksum does not match"},
    {Text::SyncNotFirmware, "not firmware (TYPE {1})"},
    {Text::SyncTooLarge, "firmware image too large ({1} B, at most {2} B)"},
    {Text::SyncBadImage, "invalid firmware image"},
    {Text::SyncNoSignature, "the firmware is not signed"},
    {Text::SyncBadSignature, "invalid firmware signature"},
    {Text::SyncOtherPrefix, "signed for other VMCs than this catalogue entry"},
    {Text::SyncOtherVmcs, "a package for other VMCs than this catalogue entry"},
    {Text::SyncNotTheEntry, "the package is not the catalogue's entry for these VMCs"},
    {Text::SyncBoundReached, "Sync limit reached ({1} packages, {2} MB) - the other catalogue entries were skipped"},
    {Text::SyncCannotKeep, "cannot keep: {1}"},
    {Text::VersionLabel, "v. 2.0 EN"},
    {Text::UpdateCaption, "Update"},
    {Text::RunningCaption, "Updating..."},
    {Text::LineCaption, "Line"},
    {Text::FwVersionLabel, "FW version:"},
    {Text::FwSizeLabel, "FW size:"},
    {Text::LineTitle, "Production line"},
    {Text::LineStart, "Start line"},
    {Text::LineStop, "Stop line"},
    {Text::LineStopping, "Stopping..."},
    {Text::LineIdle, "Waiting for the line's start"},
    {Text::LineUnticked, "Port off the line"},
    {Text::LineCounts, "Updated: {1}   Errors: {2}   Skipped: {3}"},
    {Text::LineKeys, "Enter: Start line   Space: port on / off the line   Esc: Stop line"},
    {Text::ConfirmErase, "Erase the VMC and write firmware version {1} ({2} B)? [y/N] "},
    {Text::BarTimeLeft, ", {1} left"},
    {Text::YmodemProgress, "Updating... {1}%"},
    {Text::YmodemUnclosed, "\nbatch without its closing header - the files received are kept\n"},
    {Text::YmodemNotKept, "\ncannot keep file {1} - aborted\n"},
    {Text::UsageSeeHelp, "(see {1} --help)"},
    {Text::UsageNeedsValue, "{1} needs a value"},
    {Text::UsageTakesNoValue, "{1} takes no value"},
    {Text::UsagePortName, "--port needs a port name (COMn) or a device path"},
    {Text::UsagePortTwice, "--port {1} given twice"},
    {Text::UsageServer, "--server takes HOST[:PORT]: {1}: {2}"},
    {Text::UsageLang, "--lang takes pl or en: {1}"},
    {Text::UsageAttempts, "--attempts takes a whole number from 1 up: {1}"},
    {Text::UsageFileName, "{1} needs a file name"},
    {Text::UsageUnknown, "unknown argument: {1}"},
    {Text::UsageNotTogether, "{1} and {2} do not go together"},
    {Text::UsageSeveralYes, "several ports need --yes: no question is asked for each VMC"},
    {Text::UsageLoopWith, "--loop goes with --port or --all-ports"},
    {Text::UsageUniqueIds, "--unique-ids goes with --loop"},
    {Text::UsageLoopYes, "--loop needs --yes: no question is asked for each VMC"},
    {Text::UsageSyncAlone, "--sync goes alone (with --server)"},
    {Text::UsageListCacheAlone, "--list-cache goes alone"},
    {Text::UsagePortNeeded, "--port PORT is needed (or --all-ports, or --list-ports)"},
    {Text::UsageSamePort, "--port {1} and --port {2} name the same port"},
    {Text::FlashUpdatedCount, "{1} of {2} updated"},
    {Text::FlashPortRuns, "{1} runs"},
    {Text::FlashRunsUpdated, "{1} of {2} runs updated"},
    {Text::FlashNoTerminal, "no terminal to ask on: give --yes to erase and write the VMC"},
    {Text::FlashCacheNotRead, "the cache is not read: {1}"},
    {Text::FlashCacheEmpty, "the cache is empty: {1}"},
    {Text::FlashNoStateFolder, "no state folder for the cache"},
    {Text::FlashSyncDone, "{1} of {2} packages kept in {3}"},
    {Text::FlashSyncStopped, "sync stopped; {1} packages kept"},
    {Text::FlashSyncNoListing, "{1}; the cache is as it was"},
    {Text::FlashSyncPartly, "only {1} of {2} packages kept in {3}"},
    {Text::FlashNoPortFound, "no serial port found"},
    {Text::FlashNoPortOpens, "no serial port can be opened"},
    {Text::FlashCannotReadFirmware, "cannot read the firmware file {1}"},
    {Text::YmodemRefusedHeader, "the receiver did not start or refused the header (transfer cancelled)"},
    {Text::YmodemRemoteCancel, "the receiver cancelled the transfer"},
    {Text::YmodemSilent, "the receiver stopped answering"},
    {Text::YmodemRefusedBlock, "the receiver kept refusing a block (transfer cancelled)"},
    {Text::YmodemNoClose, "the receiver acknowledged the file's end but did not take the closing header, so it may not keep the file (transfer cancelled)"},
    {Text::YmodemUnknownResult, "unknown result"},
    {Text::YmodemCannotOpen, "cannot open {1}"},
    {Text::YmodemCannotRead, "cannot read {1}"},
    {Text::YmodemEndUnacknowledged, "the receiver took every block and the file's end, then hung up or stopped answering once the closing header went out: its acknowledgement of it never came"},
    {Text::YmodemSendFailed, "send failed ({1}): {2}"},
    {Text::YmodemSent, "sent {1} bytes"},
    {Text::YmodemCannotCreate, "cannot create {1}"},
    {Text::YmodemCannotWrite, "cannot write {1}"},
    {Text::YmodemReceiveFailed, "receive failed: {1}"},
    {Text::YmodemNoFile, "the batch held no file"},
    {Text::YmodemIncomplete, "the transfer did not complete"},
    {Text::YmodemKeptLast, "receive failed: the transfer did not complete; {1} holds the last file that arrived whole ({2}, {3} bytes)"},
    {Text::YmodemNoClosingHeader, "the batch ended without its closing header"},
    {Text::YmodemReceived, "received {1} bytes"},
    {Text::YmodemBadLang, "--lang takes pl or en"},
    {Text::YmodemCannotOpenPort, "cannot open port {1}"},
    {Text::AppUnknownOption, "unknown option \"{1}\" (see {2} --help)"},
    {Text::AppServerNoValue, "--server needs a value: --server HOST[:PORT]"},
    {Text::AppBadServer, "--server: bad server address \"{1}\": {2}"},
    {Text::AppLangNoValue, "--lang needs a value: --lang pl|en"},
    {Text::AppBadLang, "--lang: bad language \"{1}\" (want pl or en)"},
    {Text::AppNoSettingsPlace, "(none: no configuration folder)"},
    {Text::ReasonNotRegular, "not a regular file"},
    {Text::ReasonLink, "a symbolic link: not followed"},
    {Text::ReasonOtherUser, "belongs to another user"},
    {Text::ReasonOthersMayWrite, "writable by other users"},
    {Text::ReasonTooLarge, "too large"},
    {Text::ReasonStopped, "stopped"},
    {Text::ReasonLocked, "locked by another program"},
    {Text::ReasonShortWrite, "short write"},
    {Text::ReasonNotTakenBack, "{1}, not taken back: {2}"},
    {Text::ReasonNoStateFolder, "no state folder (HOME not set)"},
    {Text::ReasonSystemError, "system error {1}"},
    {Text::CannotWriteRecord, "Cannot write the run's record: {1}"},
    {Text::FolderParentOpen, "{1}: its parent folder is open to other users: refused"},
    {Text::FolderIsLink, "{1} is a symbolic link: refused"},
    {Text::FolderOtherUser, "{1} belongs to another user (uid {2}): refused"},
    {Text::FolderOthersMayWrite, "{1} is writable by other users: refused"},
    {Text::FolderNotFolder, "{1}: not a folder: refused"},
    {Text::AddressEmpty, "no host name"},
    {Text::AddressHostChar, "a host name has only letters, digits, '-' and '.'"},
    {Text::AddressHostShape, "a host name is labels of 1 to 63 characters between dots, none starting or ending with '-'"},
    {Text::AddressHostLong, "a host name has at most 253 characters"},
    {Text::AddressIpv4, "not an IPv4 address (four numbers 0 to 255, no leading zeros)"},
    {Text::AddressPort, "the port is a number from 1 to 65535"},
    {Text::SettingsUnreadable, "cannot read {1}: {2}"},
    {Text::SettingsTooBig, "{1}: larger than {2} bytes: not a settings file"},
    {Text::SettingsNoSetting, "{1}: line {2}: not a setting (want server=HOST[:PORT])"},
    {Text::SettingsUnknownKey, "{1}: line {2}: unknown setting \"{3}\" (they are server=HOST[:PORT], source=server|cache, report=on|off and language=pl|en)"},
    {Text::SettingsBadSource, "{1}: line {2}: bad source \"{3}\" (want server or cache)"},
    {Text::SettingsRepeatedSource, "{1}: line {2}: source given a second time"},
    {Text::SettingsBadReport, "{1}: line {2}: bad report \"{3}\" (want on or off)"},
    {Text::SettingsRepeatedReport, "{1}: line {2}: report given a second time"},
    {Text::SettingsBadLanguage, "{1}: line {2}: bad language \"{3}\" (want pl or en)"},
    {Text::SettingsRepeatedLanguage, "{1}: line {2}: language given a second time"},
    {Text::SettingsBadServer, "{1}: line {2}: bad server address \"{3}\": {4}"},
    {Text::SettingsRepeatedServer, "{1}: line {2}: server given a second time"},
    {Text::SyncNoListing, "the server has no catalogue listing ({1})"},
    {Text::UpdaterNeedsTerminal, "needs a terminal: run it with standard input and output on a terminal"},
    {Text::UpdaterCannotDraw, "cannot draw on this terminal (TERM={1})"},
    {Text::OutcomeUpdated, "updated, every command acknowledged"},
    {Text::OutcomeBadUsage, "bad usage"},
    {Text::OutcomeNoVmc, "no port, or no VMC answered"},
    {Text::OutcomeAttemptsUsedUp, "download attempts used up"},
    {Text::OutcomeNotFirmware, "the server's reply is not firmware"},
    {Text::OutcomeImageRefused, "image refused before the erase; the VMC was not changed"},
    {Text::OutcomeMissingAcks, "programmed with missing acknowledgements"},
    {Text::OutcomeNotConfirmed, "stopped before the erase: no confirmation"},
    {Text::OutcomeLinkLost, "the connection with the VMC was lost: power it up and update it again"},
    {Text::OutcomeHungUp, "stopped: its terminal was closed"},
    {Text::OutcomeNotCached, "no firmware for this VMC in the cache; the VMC was not changed"},
    {Text::OutcomeSyncIncomplete, "the cache was not filled with the whole catalogue"},
    {Text::OutcomeAlreadyUpdated, "left alone: this VMC was updated already; the VMC was not changed"},
    {Text::OutcomeInterrupted, "interrupted"},
    {Text::FlashUsage,
     "usage: vmc-flash --port PORT [--server HOST[:PORT]] [--yes] [--attempts N] [--log FILE]\n"
     "                 [--no-report] [--allow-downgrade]\n"
     "       vmc-flash --port PORT --firmware FILE [--yes] [--log FILE] [--no-report]\n"
     "       vmc-flash --port PORT --offline [--yes] [--log FILE] [--no-report]\n"
     "       vmc-flash --port PORT --port PORT ... --yes [options]\n"
     "       vmc-flash --all-ports --yes [options]\n"
     "       vmc-flash --port PORT [--port PORT ...] --loop [--unique-ids] --yes [options]\n"
     "       vmc-flash --list-cache\n"
     "       vmc-flash --sync [--server HOST[:PORT]] [--no-report]\n"
     "       vmc-flash --list-ports\n"
     "       vmc-flash --help | --version\n"
     "\n"
     "Updates the firmware of the VMC on serial port PORT (COMn, or a device path):\n"
     "waits for its bootloader, reads its identity, downloads the firmware meant\n"
     "for it from the update server until its MD5 sum matches, shows the\n"
     "firmware's version and size, asks before the erase, then erases the VMC and\n"
     "writes the firmware.\n"
     "\n"
     "  --port PORT         the serial port: COMn as the window lists it, or a device\n"
     "                      path; given several times, one VMC per port is updated\n"
     "                      at once (needs --yes): one line per port on a terminal,\n"
     "                      else lines prefixed with the port; a record per run and\n"
     "                      a summary at the end; exit status 0 when every run\n"
     "                      updated, else that of the first failed port in the\n"
     "                      order given\n"
     "  --all-ports         the same for every port that can be opened\n"
     "  --loop              keep each port working until Ctrl-C (needs --yes): after\n"
     "                      a run, wait until its VMC has left the line (the port\n"
     "                      gone, or the line quiet for 3 s while probed), then for\n"
     "                      the next bootloader, and update that VMC: a VMC that\n"
     "                      answers after the last one left is a new unit, even\n"
     "                      with the same identity; only the last VMC answering\n"
     "                      again with its whole identity before it left (its new\n"
     "                      firmware restarting it into its bootloader) is left\n"
     "                      alone, with outcome 11 already-updated; a record per\n"
     "                      run, one for each VMC left alone too; the summary\n"
     "                      counts each port's runs by outcome; exit status 0 when\n"
     "                      every run updated, else the first failed run's (or\n"
     "                      11) on the first port (in the order given) that had one\n"
     "  --unique-ids        with --loop: identities are unique per unit, so a VMC\n"
     "                      whose identity (all 59 bytes) a run has updated is left\n"
     "                      alone on any port, even after it left the line\n"
     "  --server HOST[:PORT] the update server (port 80 when left out); default: the\n"
     "                      settings file's (as vmc-updater reads it), else the\n"
     "                      built-in one\n"
     "  --yes, -y           erase without asking; without it and without a terminal\n"
     "                      to ask on, the run stops before the erase\n"
     "  --attempts N        at most N download attempts (default: no bound)\n"
     "  --log FILE          append the run's record to FILE instead of runs.jsonl in\n"
     "                      the state folder\n"
     "  --firmware FILE     flash FILE instead of asking the server: a firmware\n"
     "                      package (.vmcfw, as publish --package writes it), checked\n"
     "                      as a reply (sum, type, in a keyed build the signature and\n"
     "                      that it is meant for this VMC); in a build without the\n"
     "                      vendor's key also a raw image (.hex Intel HEX, else\n"
     "                      binary), shown with the file's name as its version;\n"
     "                      anything but a readable regular file (a folder, a\n"
     "                      FIFO, a device) is bad usage, said before any port\n"
     "                      is opened\n"
     "  --offline           take the firmware from the cache instead of the server:\n"
     "                      the entry whose prefix is the longest that begins the\n"
     "                      VMC's identity, else the one served for this identity\n"
     "                      (newest first); checked as a package is\n"
     "  --allow-downgrade   in a build with the vendor's key: take a firmware whose\n"
     "                      release is below the highest taken before for its\n"
     "                      prefix (or one without a release line); without it\n"
     "                      such a firmware is refused with status 5\n"
     "  --sync              fill the cache from the server's whole catalogue: each\n"
     "                      package checked as it arrives (sum, type, size, a sound\n"
     "                      image, in a keyed build the signature) and kept whole\n"
     "                      beside the others; one line an entry, \"PREFIX VER:\n"
     "                      zapisano w pamieci podrecznej\" or \"... nie zapisano -\"\n"
     "                      and why\n"
     "  --no-report         send no record to the update server (as report=off in the\n"
     "                      settings file)\n"
     "  --lang pl|en        the language of the status lines, the question before\n"
     "                      the erase, this text and the messages; default: the\n"
     "                      settings file's (language=pl|en; for this text and the\n"
     "                      usage errors, which come before the file is read, not),\n"
     "                      else the system's (LC_ALL, LC_MESSAGES, LANG): Polish\n"
     "                      when it is Polish or not set (C, POSIX), else English;\n"
     "                      records and exit statuses are the same in both\n"
     "  --list-cache        the cache, one entry a line: identity (or PREFIX*),\n"
     "                      version, size, signed or not, date kept (tab-separated)\n"
     "  --list-ports        one port a line: name, device, USB identity (tab-separated)\n"
     "  --help, --version   this text; the program's version\n"
     "\n"
     "Every run appends one JSON line to its record file: {1}\n"
     "Every firmware downloaded and accepted is kept in the cache beside it.\n"
     "Unless reporting is off, the record then goes to the update server (POST\n"
     "/report.php, within 4 s, whatever the run's outcome); a record the server\n"
     "did not take waits for that server in \"reports/HOST_PORT\" beside it and goes\n"
     "to it, oldest first, with the next run or --sync that asks the same server.\n"
     "The exit status is the run's either way.\n"
     "\n"
     "Exit status:\n"
     "    0  updated, every command acknowledged\n"
     "    1  bad usage\n"
     "    2  no port, or no VMC answered (--list-ports: no port found)\n"
     "    3  download attempts used up\n"
     "    4  the server's reply is not firmware\n"
     "    5  image refused before the erase (the VMC was not changed)\n"
     "    6  programmed with missing acknowledgements\n"
     "    7  stopped before the erase: no confirmation (the VMC was not changed)\n"
     "    8  the connection with the VMC was lost (adapter pulled, port gone):\n"
     "       the run stopped at once; power the VMC up and update it again\n"
     "    9  --offline: no firmware for this VMC in the cache (the VMC was not changed)\n"
     "   10  --sync: the server has no listing, or not every package was kept\n"
     "   11  --loop: a VMC was left alone, updated already (the VMC was not changed)\n"
     "  129  stopped: its terminal was closed (SIGHUP)\n"
     "  130  interrupted (Ctrl-C, SIGTERM)\n"
     "\n"
     "Ctrl-C (or SIGTERM, or a closed terminal) stops the run within 2 seconds\n"
     "from any state, closes the port and writes the record; a second Ctrl-C\n"
     "ends the program at once, without a record. Stopped during\n"
     "the writing, the VMC holds part of the new firmware and stays in its\n"
     "bootloader: it takes a new update at its next start, so run vmc-flash again\n"
     "and power the VMC up.\n"},
    {Text::YmodemUsage,
     "usage: vmc-ymodem [--lang pl|en] send PORT FILE\n"
     "       vmc-ymodem [--lang pl|en] receive PORT FILE\n"
     "       vmc-ymodem --help | --version\n"
     "PORT is COMn (as the updater opens it) or a device path; 115200 baud, 8N1.\n"
     "--lang: the language of the progress lines, this text and the messages;\n"
     "default: the system's (Polish for a Polish locale or none set, else\n"
     "English).\n"
     "send: sends FILE under its base name as a YMODEM batch of one file.\n"
     "receive: receives one YMODEM batch (files up to {1} bytes) and writes\n"
     "         each file that arrives whole to FILE: the last whole one stays.\n"
     "Both wait for the other side to start without limit. Exit status 0 when\n"
     "the receiver took every block and the file's end and then acknowledged\n"
     "the closing header, or hung up or stopped asking for it once it went\n"
     "out (send; a note says so), or every file of the batch arrived whole\n"
     "(receive).\n"},
    {Text::UpdaterUsage,
     "usage: vmc-updater [--server HOST[:PORT]] [--no-report] [--line]\n"
     "       vmc-updater --offline [--no-report] [--line]\n"
     "       vmc-updater --help | --version\n"
     "Updates the firmware of the vending-machine controller (the VMC) on a serial\n"
     "port with the firmware that the update server gives for it over HTTP.\n"
     "  --server HOST[:PORT]  the update server: a host name or an IPv4 address,\n"
     "                        port 80 when none is given\n"
     "Without --server the server is the one set in the settings file\n"
     "  {1}\n"
     "as a line server=HOST[:PORT], else the built-in {2}.\n"
     "  --offline             take the firmware from the firmware cache (what\n"
     "                        earlier runs downloaded) instead of the server; a\n"
     "                        line source=cache in the settings file does the same\n"
     "  --no-report           send no record of the run to the update server (a\n"
     "                        line report=off in the settings file does the same);\n"
     "                        without it each run's record goes to the server, and\n"
     "                        records it could not take wait for a later run\n"
     "  --line                open the window as a production line: one tile per\n"
     "                        port, each port updating VMC after VMC until the stop\n"
     "  --lang pl|en          the language of the window's texts, this text and the\n"
     "                        messages; without it the settings file's (a line\n"
     "                        language=pl|en; not for this text), else the\n"
     "                        system's: Polish for a Polish system or none set (the\n"
     "                        C locale), English for any other\n"},
};
// clang-format on
static_assert(complete(texts_en), "texts_en: a text missing, empty or out of its id's place");
