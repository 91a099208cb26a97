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

$catalogue = catalogue_folder();
$entry = choose($catalogue, $id);
if ($entry === null) {
    fail(404, 'no firmware for this device');
}
send_reply(entry_reply($catalogue, $entry));
