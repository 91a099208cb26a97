<?php
// The record of one updater run, sent after the run to the server it asked.
//
// POST /report.php
//
// The body is the run's record line exactly as the updater appends it to
// runs.jsonl: one JSON object, optionally ended by one LF, at most
// MAX_REPORT_BYTES. Every field must be there, with its type and within its
// bounds, and no other (see report_fields); anything else is 400 with a
// one-line reason. Answers: 200 "stored" (or "already stored": the same line
// sent again is kept once), 405 for another method, 413 for a longer body
// (nginx), 429 when the client's address sends too many (nginx), 500 when the
// database cannot take it (the updater keeps the record and sends it later).

require_once __DIR__ . '/firmware.php';
require_once __DIR__ . '/db.php';

// A record line is about 600 bytes; long device paths and escaped bytes fit.
const MAX_REPORT_BYTES = 4096;
// A device identity: the byte 0x05 and 58 identity bytes, upper case; empty
// when the run read none.
const VMC_FORM = '/\A(05[0-9A-F]{116})?\z/';
// "2026-12-15T10:43:21.123Z"
const TIME_FORM = '/\A(\d{4})-(\d\d)-(\d\d)T([01]\d|2[0-3]):[0-5]\d:[0-5]\d\.\d{3}Z\z/';
// The outcome (the program's exit status) and the name the record gives it.
const OUTCOMES = [
    0 => 'updated', 1 => 'bad-usage', 2 => 'no-vmc', 3 => 'attempts-used-up',
    4 => 'not-firmware', 5 => 'image-refused', 6 => 'missing-acks', 7 => 'not-confirmed',
    8 => 'link-lost', 9 => 'not-cached', 10 => 'sync-incomplete', 11 => 'already-updated',
    129 => 'hung-up', 130 => 'interrupted',
];
const SOURCES = ['', 'server', 'cache', 'file'];
// The largest count a record's number fields may carry (they are 32-bit
// without a sign; the database keeps them in 64).
const MAX_COUNT = 4294967295;

// Each field: 'text' with its longest length (characters: the updater writes
// a byte above 0x7E as \u00XX) and an optional form, or 'int' with its range.
function report_fields(): array
{
    return [
        'start' => ['text', 24, TIME_FORM],
        'end' => ['text', 24, TIME_FORM],
        'program' => ['text', 32, '/\Avmc-[a-z]+\z/'],
        'version' => ['text', 32, '/\A[0-9]+\.[0-9]+\.[0-9]+\z/'],
        'port' => ['text', 255, null],
        'device' => ['text', 255, null],
        'vmc' => ['text', ID_DIGITS, VMC_FORM],
        'server' => ['text', 261, '/\A[A-Za-z0-9.-]{1,255}:[0-9]{1,5}\z/'],
        'attempts' => ['int', 0, MAX_COUNT],
        'http_status' => ['int', 0, 599],
        'type' => ['text', 40, null],
        'ver' => ['text', 40, null],
        'size' => ['int', 0, MAX_COUNT],
        'sum' => ['text', 40, null],
        'source' => ['text', 8, null],
        'blocks' => ['int', 0, MAX_COUNT],
        'missed_acks' => ['int', 0, MAX_COUNT],
        'outcome' => ['int', 0, 130],
        'result' => ['text', 20, null],
    ];
}

// The record, checked; a reason string when it is not one.
function check_report(string $body)
{
    if (strlen($body) > MAX_REPORT_BYTES) {
        return 'record too long';
    }
    if (str_ends_with($body, "\n")) {
        $body = substr($body, 0, -1);
    }
    if ($body === '' || $body[0] !== '{' || preg_match('/[\x00-\x1f]/', $body)) {
        return 'not one record line';
    }
    try {
        $record = json_decode($body, true, 2, JSON_THROW_ON_ERROR | JSON_BIGINT_AS_STRING);
    } catch (JsonException $e) {
        return 'not JSON: ' . $e->getMessage();
    }
    if (!is_array($record) || array_is_list($record)) {
        return 'not a record';
    }
    $fields = report_fields();
    foreach ($record as $key => $value) {
        if (!isset($fields[$key])) {
            // The name only when it is a plain one: the reason goes back as text.
            return 'unknown field' . (preg_match('/\A[a-z_]{1,40}\z/', (string) $key) ? " $key" : '');
        }
    }
    foreach ($fields as $key => [$kind, $a, $b]) {
        if (!array_key_exists($key, $record)) {
            return "missing field $key";
        }
        $value = $record[$key];
        if ($kind === 'int') {
            if (!is_int($value) || $value < $a || $value > $b) {
                return "$key: not a whole number from $a to $b";
            }
        } else {
            if (!is_string($value)) {
                return "$key: not a text";
            }
            // The updater writes each byte of a text as one character (escaped
            // as \u00XX when it is not printable ASCII): nothing above U+00FF.
            if (!preg_match('/\A[\x{00}-\x{ff}]*\z/u', $value)) {
                return "$key: a character the updater never writes";
            }
            // Its texts are C strings: none holds a NUL (which PostgreSQL
            // could not keep whole either).
            if (strpos($value, "\0") !== false) {
                return "$key: a NUL character";
            }
            if (preg_match_all('/./su', $value) > $a) {
                return "$key: longer than $a characters";
            }
            if ($b !== null && !preg_match($b, $value)) {
                return "$key: malformed";
            }
        }
    }
    foreach (['start', 'end'] as $key) {
        preg_match(TIME_FORM, $record[$key], $m);
        if (!checkdate((int) $m[2], (int) $m[3], (int) $m[1])) {
            return "$key: no such date";
        }
    }
    if (strcmp($record['end'], $record['start']) < 0) {
        return 'end before start';
    }
    $port = (int) substr($record['server'], strrpos($record['server'], ':') + 1);
    if ($port < 1 || $port > 65535) {
        return 'server: port out of range';
    }
    if (!isset(OUTCOMES[$record['outcome']])) {
        return 'outcome: no such exit status';
    }
    if ($record['result'] !== OUTCOMES[$record['outcome']]) {
        return 'result: not the name of the outcome';
    }
    if (!in_array($record['source'], SOURCES, true)) {
        return 'source: none of server, cache, file';
    }
    if ($record['http_status'] !== 0 && $record['http_status'] < 100) {
        return 'http_status: not a status code';
    }
    return $record;
}

function store_report(PDO $db, array $r, string $line): bool
{
    $received = utc_now();
    $db->beginTransaction();
    try {
        $insert = $db->prepare(
            'INSERT INTO reports (digest, received_at, instance, client, run_start, run_end,'
            . ' program, program_version, port, device, vmc, server, attempts, http_status,'
            . ' fw_type, fw_ver, fw_size, fw_sum, source, blocks, missed_acks, outcome, result)'
            . ' VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)'
            . ' ON CONFLICT (digest) DO NOTHING');
        $insert->execute([
            hash('sha256', $line), $received, server_instance(),
            substr((string) ($_SERVER['REMOTE_ADDR'] ?? ''), 0, 45), $r['start'], $r['end'],
            $r['program'], $r['version'], $r['port'], $r['device'], $r['vmc'], $r['server'],
            $r['attempts'], $r['http_status'], $r['type'], $r['ver'], $r['size'], $r['sum'],
            $r['source'], $r['blocks'], $r['missed_acks'], $r['outcome'], $r['result'],
        ]);
        $stored = $insert->rowCount() === 1;
        // The VMC's last run, by when the server heard of it (a client's
        // clock may be years off).
        if ($stored && $r['vmc'] !== '') {
            $newer = 'vmcs.run_received IS NULL OR excluded.run_received >= vmcs.run_received';
            $db->prepare(
                'INSERT INTO vmcs (vmc, heard_at, run_ver, outcome, result, run_received, run_end)'
                . ' VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT (vmc) DO UPDATE SET'
                . " run_ver = CASE WHEN $newer THEN excluded.run_ver ELSE vmcs.run_ver END,"
                . " outcome = CASE WHEN $newer THEN excluded.outcome ELSE vmcs.outcome END,"
                . " result = CASE WHEN $newer THEN excluded.result ELSE vmcs.result END,"
                . " run_end = CASE WHEN $newer THEN excluded.run_end ELSE vmcs.run_end END,"
                . " run_received = CASE WHEN $newer THEN excluded.run_received"
                . ' ELSE vmcs.run_received END,'
                . ' heard_at = CASE WHEN excluded.heard_at > vmcs.heard_at'
                . ' THEN excluded.heard_at ELSE vmcs.heard_at END')
                ->execute([$r['vmc'], $received, $r['ver'], $r['outcome'], $r['result'],
                           $received, $r['end']]);
        }
        $db->commit();
    } catch (Throwable $e) {
        $db->rollBack();
        throw $e;
    }
    return $stored;
}

// The candidates this report is about: active rollouts of its VMC's prefixes
// whose firmware (its image text's MD5) the run reported.
function rollouts_reported(string $catalogue, array $r): array
{
    $found = [];
    foreach (catalogue_rollouts($catalogue) as $rollout) {
        if ($rollout['state'] !== 'active' || $r['vmc'] === ''
            || strncmp($r['vmc'], $rollout['prefix'], strlen($rollout['prefix'])) !== 0
            || !preg_match('/\A[A-Za-z0-9][A-Za-z0-9._-]*\z/', $rollout['file'])) {
            continue;
        }
        $image = catalogue_file($catalogue, $rollout['file']);
        if ($image !== null && md5(strtoupper(bin2hex($image))) === $r['sum']) {
            $found[] = $rollout;
        }
    }
    return $found;
}

// Halts a candidate once its failures reach the threshold set at publishing:
// at least halt_failures VMCs, and halt_share percent of those that ran it
// (updated, or failed), counted for this rollout alone (rollout_vmcs).
function check_rollout(PDO $db, array $rollout, string $sum): void
{
    $failed = rollout_vmcs($db, $rollout['rollout'], $sum, FAILED_OUTCOMES);
    $runs = rollout_vmcs($db, $rollout['rollout'], $sum, array_merge([0], FAILED_OUTCOMES));
    if ($failed < $rollout['halt_failures'] || $failed * 100 < $rollout['halt_share'] * $runs) {
        return;
    }
    $reason = sprintf('%d of %d VMCs failed (missing acknowledgements, lost link);'
                      . ' threshold %d and %d%%', $failed, $runs, $rollout['halt_failures'],
                      $rollout['halt_share']);
    $db->prepare('INSERT INTO rollout_halts (rollout, at, reason, instance) VALUES (?, ?, ?, ?)'
                 . ' ON CONFLICT (rollout) DO NOTHING')
        ->execute([$rollout['rollout'], utc_now(), $reason, server_instance()]);
}

if (($_SERVER['REQUEST_METHOD'] ?? '') !== 'POST') {
    header('Allow: POST');
    fail(405, 'POST the record line');
}
$body = (string) file_get_contents('php://input', false, null, 0, MAX_REPORT_BYTES + 1);
$record = check_report($body);
if (is_string($record)) {
    fail(400, 'bad record: ' . $record);
}
db_wait(WAIT_REPORT_MS);
$started = microtime(true);
try {
    $stored = store_report(db(), $record, rtrim($body, "\n"));
    if ($stored && in_array($record['outcome'], FAILED_OUTCOMES, true)) {
        // The candidates this instance served and still holds in its spool.
        try {
            take_spool();
        } catch (Throwable $e) {
            error_log('report.php: requests not taken: ' . $e->getMessage());
        }
        foreach (rollouts_reported(catalogue_source(), $record) as $rollout) {
            check_rollout(db(), $rollout, $record['sum']);
        }
    }
} catch (Throwable $e) {
    error_log('report.php: ' . $e->getMessage());
    database_error();
    fail(500, 'record not stored, send it again later');
}
database_took('report', microtime(true) - $started,
              $stored ? $record['outcome'] . ' ' . $record['result'] : null);
header('Content-Type: text/plain; charset=us-ascii');
echo $stored ? "stored\r\n" : "already stored\r\n";
