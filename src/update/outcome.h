// How one update run ended. The values are the exit statuses of vmc-flash
// and of the terminal window, so a script can tell the cases apart.
#pragma once

enum class Outcome : int {
    Updated = 0,         // programmed, and every command acknowledged
    BadUsage = 1,        // the command line was wrong; no run
    NoVmc = 2,           // no port to open, or no VMC answered on it
    AttemptsUsedUp = 3,  // the download loop reached its bound
    NotFirmware = 4,     // the server's reply is not firmware (TYPE without "FW")
    ImageRefused =
        5,            // the image was unfit or its signature did not hold: refused before the erase
    MissingAcks = 6,  // programmed, but some commands were not acknowledged
    NotConfirmed = 7,     // stopped before the erase: no confirmation
    LinkLost = 8,         // the line to the VMC went (adapter pulled, port gone): the run stopped
    NotCached = 9,        // offline: no firmware in the cache for this VMC
    SyncIncomplete = 10,  // --sync: no listing, or not every package kept
    AlreadyUpdated = 11,  // --loop: the VMC was left alone, updated already (nothing sent to it)
    HungUp = 129,         // stopped because its terminal was closed (128 + SIGHUP)
    Interrupted = 130,    // stopped by the user (128 + SIGINT, as a shell reports it)
};

// A short English name of the outcome ("updated", "no-vmc", ...), as the run
// record writes it.
const char* to_string(Outcome outcome);

// One line for people, in the language of the texts: what the outcome means.
const char* describe(Outcome outcome);
