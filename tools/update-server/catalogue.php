<?php
// The catalogue's listing, for updaters that fill their firmware cache.
//
// GET /catalogue.php
//
// One line per entry that update.php can serve, in the index's order, fields
// separated by one blank, each line ended by LF:
//
//   PREFIX TYPE VER SIZE SUM SIGNED
//
// PREFIX as package.php takes it (upper-case hexadecimal, "*" for the default
// entry), SIZE and SUM as the entry's reply states them (characters of image
// text, MD5 of that text), SIGNED "signed" or "unsigned". An entry that
// update.php would refuse to serve makes the whole listing a 500, as it
// would make its reply one: a catalogue is served whole or not at all.

require_once __DIR__ . '/firmware.php';

if (($_SERVER['QUERY_STRING'] ?? '') !== '') {
    fail(400, 'the listing takes no query');
}
$catalogue = catalogue_source();
$listing = '';
foreach (catalogue_entries($catalogue) as $entry) {
    $body = entry_reply($catalogue, $entry);
    preg_match('/\r\nSUM:([0-9a-f]{32})\r\nSIZE:([0-9]+)\r\n/', $body, $m);
    $signed = strpos($body, "\r\nSIG:") !== false ? 'signed' : 'unsigned';
    $listing .= ($entry['prefix'] === '' ? '*' : $entry['prefix']) . ' ' . $entry['type'] . ' '
              . $entry['ver'] . ' ' . $m[2] . ' ' . $m[1] . ' ' . $signed . "\n";
}
header('Content-Type: text/plain; charset=us-ascii');
header('Cache-Control: no-store');
echo $listing;
