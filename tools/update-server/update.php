<?php
// Update server for the VMC firmware updater.
//
// GET /update.php?id=<118 hexadecimal digits>
//
// Picks the firmware for the device identity from the catalogue (the folder
// named by the FastCGI parameter VMC_CATALOGUE; see README.md) and answers
//
//   TYPE:<type> CR LF
//   DESC:<description> CR LF
//   VER:<version> CR LF
//   SUM:<md5 of the FILE text, 32 lower-case hexadecimal digits> CR LF
//   SIZE:<characters of the FILE text> CR LF
//   FOR:<prefix or *>[ candidate] CR LF  (what the reply is meant for)
//   SIG:<prefix>/<signature> CR LF      (only for a signed firmware)
//   REL:<release>/<expiry>/<entry|candidate>/<signature> CR LF
//                                        (a signed firmware's release, see README.md)
//   ROOT:<chain of rotated roots> CR LF (a signed firmware, when the root was rotated)
//   KEYS:<list of keys that may sign> CR LF
//                                        (a signed firmware, when the catalogue has a list)
//   FILE:<the firmware, two upper-case hexadecimal digits per byte>
//
// with nothing after the FILE text. FOR: names the catalogue entry's prefix,
// and " candidate" follows it when the reply is a staged rollout's candidate
// for this identity rather than the entry every VMC under the prefix gets.
// Updaters that do not know FOR:, SIG:, REL:, ROOT: or KEYS: find their keys
// as before: none of these lines holds another key's text. No Content-Length is sent: nginx sends
// the body in the chunked transfer coding, which the updater expects.

require_once __DIR__ . '/firmware.php';
require_once __DIR__ . '/db.php';

// The catalogue entry for an identity: the longest matching prefix, else '*'.
// An active rollout's candidate counts as an entry of its prefix for the
// identities in its share (and wins over the entry of the same prefix),
// unless it has halted by itself; when the database cannot say, the
// candidate is not served.
function choose(string $catalogue, string $id): ?array
{
    $entries = catalogue_entries($catalogue);
    foreach (catalogue_rollouts($catalogue) as $rollout) {
        if ($rollout['state'] === 'active' && strncmp($id, $rollout['prefix'],
                                                      strlen($rollout['prefix'])) === 0
            && in_rollout_share($rollout, $id) && !rollout_halted($rollout['rollout'])) {
            array_unshift($entries, $rollout);
        }
    }
    $best = null;
    foreach ($entries as $entry) {
        $prefix = $entry['prefix'];
        if (strncmp($id, $prefix, strlen($prefix)) === 0
            && ($best === null || strlen($prefix) > strlen($best['prefix']))) {
            $best = $entry;
        }
    }
    return $best;
}

function rollout_halted(string $rollout): bool
{
    try {
        $halt = db()->prepare('SELECT reason FROM rollout_halts WHERE rollout = ?');
        $halt->execute([$rollout]);
        return $halt->fetch() !== false;
    } catch (Throwable $e) {
        database_error();
        error_log('update.php: rollout ' . $rollout . ' not served, no database: '
                  . $e->getMessage());
        return true;
    }
}

$id = $_GET['id'] ?? null;
if (!is_string($id) || strlen($id) !== ID_DIGITS || !ctype_xdigit($id)) {
    fail(400, 'bad device identity');
}
$id = strtoupper($id);

// Keeps the request in the database once the reply has gone: a database that
// is slow or away delays no updater and changes no reply (every statement
// here waits WAIT_UPDATE_MS at most, so a locked table holds no worker long).
// A rollout's candidate is noted at once as well (its VMC's reports count
// for the rollout from now on), unless the database is behind already; the
// batch notes it when that fails.
function log_request(string $id, ?array $entry, int $status): void
{
    if (function_exists('fastcgi_finish_request')) {
        fastcgi_finish_request();
    }
    $at = utc_now();
    if (isset($entry['rollout']) && !spool_behind()) {
        try {
            keep_rollout_served(db(), $entry['rollout'], $id, $at);
        } catch (Throwable $e) {
            database_error();
            error_log('update.php: rollout served, noted with the batch: ' . $e->getMessage());
        }
    }
    try {
        keep_request([$at, $id, $entry['prefix'] ?? null, $entry['ver'] ?? null, $status,
                      server_instance(), $entry['rollout'] ?? null]);
    } catch (Throwable $e) {
        database_error();
        error_log('update.php: request not kept: ' . $e->getMessage());
    }
}

$catalogue = catalogue_source();
$entry = choose($catalogue, $id);
if ($entry === null) {
    register_shutdown_function('log_request', $id, null, 404);
    fail(404, 'no firmware for this device');
}
send_entry($catalogue, $entry);
log_request($id, $entry, 200);
