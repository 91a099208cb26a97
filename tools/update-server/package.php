<?php
// One catalogue entry's firmware package: the reply body that update.php
// sends for it, chosen by the entry's prefix instead of an identity.
//
// GET /package.php?prefix=<upper-case hexadecimal digits, at most 118, or *>
//
// The prefix must be one that catalogue.php lists; anything else is 400
// (not a prefix) or 404 (no such entry), with a one-line body and no keys.

require_once __DIR__ . '/firmware.php';

$prefix = $_GET['prefix'] ?? null;
if (!is_string($prefix) || count($_GET) !== 1
    || ($prefix !== '*' && !preg_match('/\A[0-9A-F]{1,' . ID_DIGITS . '}\z/', $prefix))) {
    fail(400, 'bad prefix');
}
if ($prefix === '*') {
    $prefix = '';
}
$catalogue = catalogue_source();
foreach (catalogue_entries($catalogue) as $entry) {
    if ($entry['prefix'] === $prefix) {
        send_entry($catalogue, $entry);
        exit;
    }
}
fail(404, 'no such entry');
