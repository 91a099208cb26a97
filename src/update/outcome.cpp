#include "update/outcome.h"

const char* to_string(Outcome outcome) {
    switch (outcome) {
        case Outcome::Updated:
            return "updated";
        case Outcome::BadUsage:
            return "bad-usage";
        case Outcome::NoVmc:
            return "no-vmc";
        case Outcome::AttemptsUsedUp:
            return "attempts-used-up";
        case Outcome::NotFirmware:
            return "not-firmware";
        case Outcome::ImageRefused:
            return "image-refused";
        case Outcome::MissingAcks:
            return "missing-acks";
        case Outcome::NotConfirmed:
            return "not-confirmed";
        case Outcome::LinkLost:
            return "link-lost";
        case Outcome::HungUp:
            return "hung-up";
        case Outcome::NotCached:
            return "not-cached";
        case Outcome::SyncIncomplete:
            return "sync-incomplete";
        case Outcome::AlreadyUpdated:
            return "already-updated";
        case Outcome::Interrupted:
            return "interrupted";
    }
    return "?";
}

const char* describe(Outcome outcome) {
    switch (outcome) {
        case Outcome::Updated:
            return "updated, every command acknowledged";
        case Outcome::BadUsage:
            return "bad usage";
        case Outcome::NoVmc:
            return "no port, or no VMC answered";
        case Outcome::AttemptsUsedUp:
            return "download attempts used up";
        case Outcome::NotFirmware:
            return "the server's reply is not firmware";
        case Outcome::ImageRefused:
            return "image refused before the erase; the VMC was not changed";
        case Outcome::MissingAcks:
            return "programmed with missing acknowledgements";
        case Outcome::NotConfirmed:
            return "stopped before the erase: no confirmation";
        case Outcome::LinkLost:
            return "the connection with the VMC was lost: power it up and update it again";
        case Outcome::HungUp:
            return "stopped: its terminal was closed";
        case Outcome::NotCached:
            return "no firmware for this VMC in the cache; the VMC was not changed";
        case Outcome::SyncIncomplete:
            return "the cache was not filled with the whole catalogue";
        case Outcome::AlreadyUpdated:
            return "left alone: this VMC was updated already; the VMC was not changed";
        case Outcome::Interrupted:
            return "interrupted";
    }
    return "?";
}
