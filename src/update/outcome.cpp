/*
 * Puts the way a run ended into words, once as a fixed name and once as a line for people. Both
 * functions switch over the same enumerators and keep no state, so a new Outcome needs a case in
 * each. Neither switch has a default, which lets a compiler that checks enum switches point at a
 * case left out.
 */
#include "update/outcome.h"

#include "text/text.h"

// The names are literals, the same in whatever language the texts are, so a reader of the run
// record can compare them; changing one changes what is written there.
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
    // Reached only by a number that names no enumerator, such as a cast of 12, between
    // AlreadyUpdated (11) and HungUp (129).
    return "?";
}

const char* describe(Outcome outcome) {
    switch (outcome) {
        case Outcome::Updated:
            return text(Text::OutcomeUpdated);
        case Outcome::BadUsage:
            return text(Text::OutcomeBadUsage);
        case Outcome::NoVmc:
            return text(Text::OutcomeNoVmc);
        case Outcome::AttemptsUsedUp:
            return text(Text::OutcomeAttemptsUsedUp);
        case Outcome::NotFirmware:
            return text(Text::OutcomeNotFirmware);
        case Outcome::ImageRefused:
            return text(Text::OutcomeImageRefused);
        case Outcome::MissingAcks:
            return text(Text::OutcomeMissingAcks);
        case Outcome::NotConfirmed:
            return text(Text::OutcomeNotConfirmed);
        case Outcome::LinkLost:
            return text(Text::OutcomeLinkLost);
        case Outcome::HungUp:
            return text(Text::OutcomeHungUp);
        case Outcome::NotCached:
            return text(Text::OutcomeNotCached);
        case Outcome::SyncIncomplete:
            return text(Text::OutcomeSyncIncomplete);
        case Outcome::AlreadyUpdated:
            return text(Text::OutcomeAlreadyUpdated);
        case Outcome::Interrupted:
            return text(Text::OutcomeInterrupted);
    }
    // The same fallback as in to_string, a literal that does not go through text().
    return "?";
}
