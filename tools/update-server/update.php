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
//   SIG:<prefix>/<signature> CR LF      (only for a signed firmware)
//   FILE:<the firmware, two upper-case hexadecimal digits per byte>
//
// with nothing after the FILE text. Updaters that do not know SIG: find their
// keys as before: the line holds no other key's text. No Content-Length is sent: nginx sends
// the body in the chunked transfer coding, which the updater expects.

require __DIR__ . '/firmware.php';
require __DIR__ . '/db.php';

// The catalogue entry for an identity: the longest matching prefix, else '*'.
function choose(string $catalogue, string $id): ?array
{
    $best = null;
    foreach (catalogue_entries($catalogue) as $entry) {
        $prefix = $entry['prefix'];
        if (strncmp($id, $prefix, strlen($prefix)) === 0
            && ($best === null || strlen($prefix) > strlen($best['prefix']))) {
            $best = $entry;
        }
    }
    return $best;
}

$id = $_GET['id'] ?? null;
if (!is_string($id) || strlen($id) !== ID_DIGITS || !ctype_xdigit($id)) {
    fail(400, 'bad device identity');
}
$id = strtoupper($id);

// Keeps the request in the database once the reply has gone: a database that
// is slow or away delays no updater and changes no reply.
function log_request(string $id, ?array $entry, int $status): void
{
    if (function_exists('fastcgi_finish_request')) {
        fastcgi_finish_request();
    }
    try {
        db()->prepare('INSERT INTO requests (at, vmc, prefix, ver, status, instance)'
                      . ' VALUES (?, ?, ?, ?, ?, ?)')
            ->execute([utc_now(), $id, $entry['prefix'] ?? null, $entry['ver'] ?? null, $status,
                       server_instance()]);
    } catch (Throwable $e) {
        error_log('update.php: request not kept: ' . $e->getMessage());
    }
}

$catalogue = catalogue_folder();
$entry = choose($catalogue, $id);
if ($entry === null) {
    register_shutdown_function('log_request', $id, null, 404);
    fail(404, 'no firmware for this device');
}
send_reply(entry_reply($catalogue, $entry));
log_request($id, $entry, 200);
