<?php
// What update.php, catalogue.php and package.php share: the catalogue's
// index read as entries, and the reply body of one entry, built once here so
// that a package fetched from package.php is byte for byte the reply that
// update.php sends for the same entry. Every catalogue file is read through
// catalogue_store.php, from the folder or from the database alike.

require_once __DIR__ . '/catalogue_store.php';

// A device identity: the byte 0x05 and 58 identity bytes, in hexadecimal.
const ID_DIGITS = 118;
// The updater keeps the FILE text in 400000 bytes: two digits per byte.
const MAX_IMAGE_BYTES = 200000;
// The updater's buffers for the values (each holds the value and a zero byte).
const MAX_TYPE = 19;
const MAX_VER = 12;   // fits the smallest version buffer the updater may have
const MAX_DESC = 199;
// The updater finds each key at its first occurrence, so no value may hold one.
const KEYS = ['TYPE:', 'DESC:', 'VER:', 'SUM:', 'SIZE:', 'FILE:', 'SIG:', 'FOR:', 'REL:', 'KEYS:',
              'ROOT:'];
// What the FOR: line says of a staged rollout's candidate, behind its prefix.
const FOR_CANDIDATE = ' candidate';
// A signed catalogue holds the vendor's public key; every image in it must
// have its signature file (IMAGE.sig, written by publish).
const PUBLIC_KEY = 'public-key.pem';
// The SIG value: the prefix the firmware was signed for (up to a whole
// identity), a slash, and r||s of the ECDSA P-256 signature in hexadecimal.
const SIG_VALUE = '/\A[0-9A-F]{0,118}\/[0-9A-F]{128}\z/';
// The REL value (written by publish, re-signed by publish --refresh): the
// release, its expiry, entry or candidate, and r||s over them and the
// firmware. IMAGE.rel for the catalogue entry, IMAGE.candidate.rel for a
// rollout's candidate; sent as it is when there.
const REL_VALUE = '/\A[0-9]{1,19}\/[0-9]{1,19}\/(entry|candidate)\/[0-9A-F]{128}\z/';

// The catalogue's keys file (written by publish --root-key): the list of
// keys that may sign, as a "KEYS:" line, and the chain of rotated roots, as a
// "ROOT:" line; both sent as they are with every signed firmware, so that
// keyed updaters learn of a new or revoked key from any reply or package.
const KEY_LIST = 'keys';
const KEYS_VALUE = '/\A[0-9]{1,19}\/[0-9]{1,19}\/[0-9A-F]{130}(,[0-9A-F]{130}){0,15}\/[0-9A-F]{128}\z/';
const ROOT_VALUE = '/\A[0-9]{1,5}\/[0-9A-F]{130}\/[0-9A-F]{128}(,[0-9]{1,5}\/[0-9A-F]{130}\/[0-9A-F]{128}){0,15}\z/';

// The reply's ROOT: and KEYS: lines of a keys file; '' with the reason in
// $bad when they are not of their form (a cut or hand-edited file).
function read_keys(string $file, ?array &$bad = null): string
{
    $text = @file_get_contents($file);
    if ($text === false) {
        fail(500, 'catalogue: keys file unreadable');
    }
    return keys_lines($text, $bad);
}

function keys_lines(string $text, ?array &$bad = null): string
{
    $bad = [];
    $root = $keys = '';
    foreach (preg_split('/\r?\n/', $text) as $line) {
        $line = trim($line);
        if (strncmp($line, 'ROOT:', 5) === 0) {
            $root = substr($line, 5);
        } elseif (strncmp($line, 'KEYS:', 5) === 0) {
            $keys = substr($line, 5);
        }
    }
    if (!preg_match(KEYS_VALUE, $keys)) {
        $bad[] = 'no sound KEYS: line';
    }
    if ($root !== '' && !preg_match(ROOT_VALUE, $root)) {
        $bad[] = 'no sound ROOT: line';
    }
    if ($bad) {
        return '';
    }
    return ($root !== '' ? 'ROOT:' . $root . "\r\n" : '') . 'KEYS:' . $keys . "\r\n";
}

// The catalogue's ROOT: and KEYS: lines ('' without a keys file).
function trust_lines(string $catalogue): string
{
    $text = catalogue_file($catalogue, KEY_LIST);
    if ($text === null) {
        return '';
    }
    $lines = keys_lines($text, $bad);
    if ($bad) {
        fail(500, 'catalogue: bad keys file');
    }
    return $lines;
}

// The release file of an entry: the candidate's own while it is one.
function release_file(array $entry): string
{
    return $entry['file'] . (isset($entry['rollout']) ? '.candidate' : '') . '.rel';
}

function fail(int $status, string $why): void
{
    http_response_code($status);
    header('Content-Type: text/plain; charset=us-ascii');
    echo $why, "\r\n";
    exit;
}

function clean_value(string $value, int $max): bool
{
    if (strlen($value) > $max || preg_match('/[\x00-\x1f\x7f]/', $value)) {
        return false;
    }
    foreach (KEYS as $key) {
        if (strpos($value, $key) !== false) {
            return false;
        }
    }
    return true;
}

// The entries of the index, in the index's order: the first line of each
// prefix ('' for '*'), as update.php chooses among equals. A line the server
// cannot read costs its own entry alone: with a prefix that can be read, the
// entry stays as a broken one ('bad', a 500 for its identities only, never
// another entry's firmware for them); without one, the line is left out.
// Each such line is named in $bad ("line N: why").
function read_index(string $file, ?array &$bad = null): array
{
    $text = @file_get_contents($file);
    if ($text === false) {
        fail(500, 'catalogue index unreadable');
    }
    return index_entries($text, $bad);
}

function index_entries(string $text, ?array &$bad = null): array
{
    $bad = [];
    $lines = text_lines($text);
    $entries = [];
    foreach ($lines as $number => $line) {
        $line = trim($line);
        if ($line === '' || $line[0] === '#') {
            continue;
        }
        $f = preg_split('/\s+/', $line, 5);
        $prefix = strtoupper($f[0]);
        if ($prefix === '*') {
            $prefix = '';
        } elseif (!preg_match('/\A[0-9A-F]{1,' . ID_DIGITS . '}\z/', $prefix)) {
            $bad[] = 'line ' . ($number + 1) . ': no prefix';
            continue;
        }
        if (isset($entries[$prefix])) {
            continue;
        }
        if (count($f) < 4) {
            $bad[] = 'line ' . ($number + 1) . ': fewer than 4 fields';
            $entries[$prefix] = ['prefix' => $prefix, 'bad' => 'catalogue index: bad line'];
            continue;
        }
        $entries[$prefix] = ['prefix' => $prefix, 'file' => $f[1], 'type' => $f[2],
                             'ver' => $f[3], 'desc' => $f[4] ?? ''];
    }
    return array_values($entries);
}

// A file's lines as file() gives them: each without its line break (LF, or
// CR in a text that has no LF).
function text_lines(string $text): array
{
    $eol = strpos($text, "\n") === false && strpos($text, "\r") !== false ? "\r" : "\n";
    if (str_ends_with($text, $eol)) {
        $text = substr($text, 0, -1);
    }
    return $text === '' && $eol === "\n" ? [] : explode($eol, $text);
}

function catalogue_entries(string $catalogue): array
{
    $index = catalogue_file($catalogue, 'index');
    if ($index === null) {
        fail(500, 'catalogue index unreadable');
    }
    $entries = index_entries($index, $bad);
    foreach ($bad as $why) {
        error_log('catalogue index ' . $why);
    }
    return $entries;
}

// The candidates of staged rollouts (the catalogue's rollouts file, written
// by publish --rollout, --promote and --halt), each an entry with its rollout's
// name, share, threshold and state. A catalogue without one has none.
const ROLLOUT_STATES = ['active', 'promoted', 'halted'];
// Failed runs of a candidate: commands not acknowledged, the line lost.
const FAILED_OUTCOMES = [6, 8];
// A rollout's name: the database keeps it in 100 characters.
const ROLLOUT_NAME = '/\A[A-Za-z0-9][A-Za-z0-9._-]{0,99}\z/';

// The rollouts of a rollouts file. A line the server cannot read is a
// candidate never served (the safe side: its VMCs keep the index's entry);
// the other lines are read as ever. Each such line is named in $bad.
function read_rollouts(string $file, ?array &$bad = null): array
{
    $bad = [];
    if (!file_exists($file)) {
        return [];
    }
    $text = @file_get_contents($file);
    if ($text === false) {
        fail(500, 'catalogue rollouts unreadable');
    }
    return rollouts_of($text, $bad);
}

function rollouts_of(string $text, ?array &$bad = null): array
{
    $bad = [];
    $lines = text_lines($text);
    $rollouts = [];
    foreach ($lines as $number => $line) {
        $line = trim($line);
        if ($line === '' || $line[0] === '#') {
            continue;
        }
        $f = preg_split('/\s+/', $line, 10);
        if (count($f) < 9 || !preg_match(ROLLOUT_NAME, $f[0])
            || !preg_match('/\A(\*|[0-9A-F]{1,118})\z/', $f[1])
            || !ctype_digit($f[5]) || !ctype_digit($f[6]) || !ctype_digit($f[7])
            || !in_array($f[8], ROLLOUT_STATES, true)) {
            $bad[] = 'line ' . ($number + 1) . ': not a rollout';
            continue;
        }
        $rollouts[] = ['rollout' => $f[0], 'prefix' => $f[1] === '*' ? '' : $f[1], 'file' => $f[2],
                       'type' => $f[3], 'ver' => $f[4], 'percent' => (int) $f[5],
                       'halt_failures' => (int) $f[6], 'halt_share' => (int) $f[7],
                       'state' => $f[8], 'desc' => $f[9] ?? ''];
    }
    return $rollouts;
}

function catalogue_rollouts(string $catalogue): array
{
    $rollouts = rollouts_of(catalogue_file($catalogue, 'rollouts') ?? '', $bad);
    foreach ($bad as $why) {
        error_log('catalogue rollouts ' . $why . ': that candidate is not served');
    }
    return $rollouts;
}

// Whether an identity is in a rollout's share: a stable hash of the rollout's
// name and the identity, so a VMC stays in or out for the whole rollout, and
// each rollout draws its own share.
function in_rollout_share(array $rollout, string $id): bool
{
    return hexdec(substr(hash('sha256', $rollout['rollout'] . ':' . $id), 0, 8)) % 100
           < $rollout['percent'];
}

// What a reply is meant for, as its FOR: line says it: the catalogue entry
// of a prefix ('*' for the default entry), which every VMC under the prefix
// gets, or a rollout's candidate ("PREFIX candidate"), which only the VMCs in
// its share get. An updater keeps only the former for other VMCs than its own.
function entry_meant_for(array $entry): string
{
    return ($entry['prefix'] === '' ? '*' : $entry['prefix'])
           . (isset($entry['rollout']) ? FOR_CANDIDATE : '');
}

// The reply body for an entry: every key line, then FILE: and the image text.
function entry_reply(string $catalogue, array $entry): string
{
    if (isset($entry['bad'])) {
        fail(500, $entry['bad']);
    }
    // File names are plain names inside the catalogue folder.
    if (!preg_match('/\A[A-Za-z0-9][A-Za-z0-9._-]*\z/', $entry['file'])) {
        fail(500, 'catalogue index: bad file name');
    }
    if (!clean_value($entry['type'], MAX_TYPE) || !clean_value($entry['ver'], MAX_VER)
        || !clean_value($entry['desc'], MAX_DESC)) {
        fail(500, 'catalogue index: bad value');
    }
    $image = catalogue_file($catalogue, $entry['file']);
    if ($image === null) {
        fail(500, 'firmware file unreadable');
    }
    // An empty file is a cut upload, never a firmware: updaters would take it.
    if ($image === '') {
        fail(500, 'firmware file empty');
    }
    if (strlen($image) > MAX_IMAGE_BYTES) {
        fail(500, 'firmware larger than the updater takes');
    }
    $signature = catalogue_file($catalogue, $entry['file'] . '.sig');
    if ($signature !== null) {
        $signature = trim($signature);
        if (!preg_match(SIG_VALUE, $signature)) {
            fail(500, 'catalogue: bad signature file');
        }
    } elseif (catalogue_file($catalogue, PUBLIC_KEY) !== null) {
        fail(500, 'catalogue is signed, this firmware is not');
    }

    $release = null;
    if ($signature !== null
        && ($release = catalogue_file($catalogue, release_file($entry))) !== null) {
        $release = trim($release);
        if (!preg_match(REL_VALUE, $release)) {
            fail(500, 'catalogue: bad release file');
        }
    }

    $text = strtoupper(bin2hex($image));
    $body = 'TYPE:' . $entry['type'] . "\r\n"
          . 'DESC:' . $entry['desc'] . "\r\n"
          . 'VER:' . $entry['ver'] . "\r\n"
          . 'SUM:' . md5($text) . "\r\n"
          . 'SIZE:' . strlen($text) . "\r\n"
          . 'FOR:' . entry_meant_for($entry) . "\r\n";
    if ($signature !== null) {
        $body .= 'SIG:' . $signature . "\r\n";
    }
    if ($release !== null) {
        $body .= 'REL:' . $release . "\r\n";
    }
    if ($signature !== null) {
        $body .= trust_lines($catalogue);
    }
    return $body . 'FILE:' . $text;
}

// The reply cache: each entry's reply body in a file that nginx sends itself
// (X-Accel-Redirect to the internal location /reply-cache/), still chunked.
// The cache folder (VMC_REPLY_CACHE) holds one folder per version of the
// catalogue (catalogue_store.php): when publish changes it, the next request
// starts a new folder and drops the old ones. A file's name covers everything
// its body comes from (the entry's line, the image's and the signature's
// files as they are), so a body is never sent for anything but what it was
// made from.
const REPLY_CACHE_URI = '/reply-cache/';

// The cached reply's URI for an entry, its file made when missing; null when
// there is no cache folder or it cannot be written (the caller sends the body).
function cached_reply(string $catalogue, array $entry): ?string
{
    $folder = reply_cache_folder($catalogue);
    if ($folder === null) {
        return null;
    }
    $name = hash('sha256', json_encode([entry_meant_for($entry), $entry['file'], $entry['type'],
                                        $entry['ver'], $entry['desc'],
                                        catalogue_file_tag($catalogue, $entry['file']),
                                        catalogue_file_tag($catalogue, $entry['file'] . '.sig'),
                                        catalogue_file_tag($catalogue, release_file($entry)),
                                        catalogue_file_tag($catalogue, PUBLIC_KEY),
                                        catalogue_file_tag($catalogue, KEY_LIST)]))
            . '.txt';
    $path = $folder . '/' . $name;
    if (shared_memo($catalogue, 'reply:' . $name) === null) {
        if (!is_file($path)) {
            $body = entry_reply($catalogue, $entry);  // 500 for a broken entry, as ever
            if (!keep_whole($folder, $name, $body)) {
                return null;
            }
        }
        keep_memo($catalogue, 'reply:' . $name, true);
    }
    return REPLY_CACHE_URI . basename($folder) . '/' . $name;
}

// Sends an entry's reply body: through the cache when there is one, else
// built here. Either way no Content-Length, so nginx chunks it.
function send_entry(string $catalogue, array $entry): void
{
    if (isset($entry['bad'])) {
        fail(500, $entry['bad']);
    }
    $uri = cached_reply($catalogue, $entry);
    if ($uri === null) {
        send_reply(entry_reply($catalogue, $entry));
        return;
    }
    header('Content-Type: text/plain; charset=us-ascii');
    header('Cache-Control: no-store');
    header('X-Accel-Redirect: ' . $uri);
}

// Sends a reply body: no Content-Length, so nginx chunks it.
function send_reply(string $body): void
{
    header('Content-Type: text/plain; charset=us-ascii');
    header('Cache-Control: no-store');
    echo $body;
}
