<?php
// The operators' metrics, in the Prometheus text format (0.0.4).
//
// GET /metrics
//
// Open to the loopback address (127.0.0.1, ::1: the client's own address,
// behind a named proxy the one it forwarded) and to a client that gives a
// token of the token file named at start (Authorization: Bearer TOKEN; the
// file holds NAME:HASH lines, crypt(3) hashes); anyone else gets 401 (403
// when there is no token file). What it tells:
//
// - replies by script and status, and their times (nginx writes one short
//   line a reply to metrics.log; folded in here, from where the last scrape
//   stopped: the update path pays nothing but nginx's own log write);
// - the reports this instance stored, by outcome; the database's errors and
//   how long its work took (counted by the scripts in DIR/data/metrics.json,
//   never on an update reply's way: only the batch and the errors);
// - each rollout's state, share, threshold and counts (from the database).
//
// Every counter is this instance's, from its first start on (kept in DIR):
// a dashboard sums them over the instances.

require_once __DIR__ . '/firmware.php';
require_once __DIR__ . '/db.php';

// Reply times' buckets (seconds): a cached reply goes in a millisecond or
// two, a slow client or database stretches it.
const REPLY_BUCKETS = [0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1.0, 2.5, 5.0, 10.0];
// The log nginx writes for the metrics (a line a reply: script status time),
// and where this script keeps what it has folded in.
const METRICS_LOG = 'metrics.log';
const METRICS_FOLDED = 'metrics-log.json';
// The scripts a reply is counted by (nginx's map names them; "other" else).
const REPLY_SCRIPTS = ['update', 'catalogue', 'package', 'report', 'vendor', 'metrics', 'api',
                       'other'];
// How many bytes of log one scrape folds in at most (some 2 million
// replies): a scrape after a long while catches up over a few.
const FOLD_MAX_BYTES = 64 * 1024 * 1024;

function deny(int $status, string $why): void
{
    http_response_code($status);
    if ($status === 401) {
        header('WWW-Authenticate: Bearer realm="VMC update server metrics"');
    }
    header('Content-Type: text/plain; charset=utf-8');
    echo $why, "\n";
    exit;
}

// Whether the client may read the metrics.
function metrics_allowed(): void
{
    if (in_array($_SERVER['REMOTE_ADDR'] ?? '', ['127.0.0.1', '::1'], true)) {
        return;
    }
    $file = $_SERVER['VMC_METRICS_TOKENS'] ?? '';
    if (!is_string($file) || $file === '' || !is_readable($file)) {
        deny(403, 'metrics: the loopback address only');
    }
    $given = $_SERVER['HTTP_AUTHORIZATION'] ?? '';
    if (!preg_match('/\ABearer ([\x21-\x7e]{1,200})\z/', $given, $m)) {
        deny(401, 'metrics: a token, or the loopback address');
    }
    foreach (file($file, FILE_IGNORE_NEW_LINES) ?: [] as $line) {
        $parts = explode(':', trim($line), 2);
        if (count($parts) === 2 && $parts[0] !== '' && $parts[0][0] !== '#'
            && password_verify($m[1], $parts[1])) {
            return;
        }
    }
    deny(401, 'metrics: not a token of this server');
}

// A label value as the format writes it: \, " and line feed escaped.
function label_value(string $value): string
{
    return str_replace(['\\', '"', "\n"], ['\\\\', '\\"', '\\n'], $value);
}

function labels(array $labels): string
{
    if (!$labels) {
        return '';
    }
    $parts = [];
    foreach ($labels as $name => $value) {
        $parts[] = $name . '="' . label_value((string) $value) . '"';
    }
    return '{' . implode(',', $parts) . '}';
}

function number($value): string
{
    if (is_int($value)) {
        return (string) $value;
    }
    // The shortest text that reads back as the same double (1.0, 0.0025).
    return is_finite($value) ? json_encode((float) $value) : ($value > 0 ? '+Inf' : '-Inf');
}

// One metric family: its HELP and TYPE, then its samples ([labels, value]
// or, for a histogram, [labels, [bucket counts by le], sum, count]).
function family(string $name, string $type, string $help, array $samples): string
{
    $text = "# HELP $name " . str_replace(['\\', "\n"], ['\\\\', '\\n'], $help) . "\n"
            . "# TYPE $name $type\n";
    foreach ($samples as $s) {
        if ($type !== 'histogram') {
            $text .= $name . labels($s[0]) . ' ' . number($s[1]) . "\n";
            continue;
        }
        [$l, $buckets, $sum, $count] = $s;
        foreach ($buckets as $le => $n) {
            $text .= $name . '_bucket' . labels($l + ['le' => $le]) . ' ' . $n . "\n";
        }
        $text .= $name . '_bucket' . labels($l + ['le' => '+Inf']) . ' ' . $count . "\n";
        $text .= $name . '_sum' . labels($l) . ' ' . number((float) $sum) . "\n";
        $text .= $name . '_count' . labels($l) . ' ' . $count . "\n";
    }
    return $text;
}

// --- the replies: nginx's metrics log, folded in ------------------------------

// Adds the log's lines from $offset on to $folded; the offset reached.
function fold_lines($f, int $offset, array &$folded, int &$budget): int
{
    fseek($f, $offset);
    while ($budget > 0 && ($line = fgets($f)) !== false) {
        if (!str_ends_with($line, "\n")) {
            break;  // nginx is writing it: the next scrape takes it
        }
        $offset += strlen($line);
        $budget -= strlen($line);
        if (!preg_match('/\A([a-z]+) ([1-5][0-9][0-9]) ([0-9]+\.[0-9]+)\n\z/', $line, $m)
            || !in_array($m[1], REPLY_SCRIPTS, true)) {
            continue;
        }
        $key = $m[1] . ' ' . $m[2];
        $folded['replies'][$key] = ($folded['replies'][$key] ?? 0) + 1;
        $t = (float) $m[3];
        $h = $folded['times'][$m[1]] ?? ['buckets' => array_fill(0, count(REPLY_BUCKETS), 0),
                                         'sum' => 0.0, 'count' => 0];
        foreach (REPLY_BUCKETS as $i => $le) {
            if ($t <= $le) {
                $h['buckets'][$i]++;
            }
        }
        $h['sum'] += $t;
        $h['count']++;
        $folded['times'][$m[1]] = $h;
    }
    return $offset;
}

// The replies counted so far: what earlier scrapes folded in, and the log
// since (after a rotation, the rest of the log moved aside first).
function replies(string $data, string $logs): array
{
    $state = @fopen($data . '/' . METRICS_FOLDED, 'c+');
    if ($state === false) {
        return ['replies' => [], 'times' => []];
    }
    flock($state, LOCK_EX);
    $folded = json_decode((string) stream_get_contents($state), true);
    if (!is_array($folded)) {
        $folded = ['inode' => null, 'offset' => 0, 'replies' => [], 'times' => []];
    }
    $budget = FOLD_MAX_BYTES;
    $log = $logs . '/' . METRICS_LOG;
    $f = @fopen($log, 'r');
    $inode = $f === false ? null : fstat($f)['ino'];
    if ($folded['inode'] !== null && $folded['inode'] !== $inode) {
        $old = @fopen($log . '.1', 'r');
        if ($old !== false && fstat($old)['ino'] === $folded['inode']) {
            fold_lines($old, $folded['offset'], $folded, $budget);
        }
        $folded['offset'] = 0;
    }
    if ($f !== false) {
        if (fstat($f)['size'] < $folded['offset']) {
            $folded['offset'] = 0;  // the log began anew
        }
        $folded['offset'] = fold_lines($f, $folded['offset'], $folded, $budget);
    }
    $folded['inode'] = $inode;
    ftruncate($state, 0);
    rewind($state);
    fwrite($state, json_encode($folded));
    fclose($state);
    return $folded;
}

// --- what the database tells ----------------------------------------------------------

function rollout_samples(PDO $db, string $catalogue): array
{
    $out = ['state' => [], 'percent' => [], 'threshold' => [], 'vmcs' => []];
    foreach (catalogue_rollouts($catalogue) as $r) {
        $image = preg_match('/\A[A-Za-z0-9][A-Za-z0-9._-]*\z/', $r['file'])
                 ? catalogue_file($catalogue, $r['file']) : null;
        $sum = $image === null ? '' : md5(strtoupper(bin2hex($image)));
        $halt = $db->prepare('SELECT 1 AS h FROM rollout_halts WHERE rollout = ?');
        $halt->execute([$r['rollout']]);
        $state = $r['state'] === 'active' && $halt->fetch() ? 'halted-by-itself' : $r['state'];
        $served = $db->prepare('SELECT COUNT(*) AS n FROM rollout_served WHERE rollout = ?');
        $served->execute([$r['rollout']]);
        $id = ['rollout' => $r['rollout']];
        foreach (['active', 'promoted', 'halted', 'halted-by-itself'] as $s) {
            $out['state'][] = [$id + ['prefix' => $r['prefix'] === '' ? '*' : $r['prefix'],
                                      'ver' => $r['ver'], 'state' => $s], $s === $state ? 1 : 0];
        }
        $out['percent'][] = [$id, $r['percent']];
        $out['threshold'][] = [$id + ['of' => 'failures'], $r['halt_failures']];
        $out['threshold'][] = [$id + ['of' => 'share_percent'], $r['halt_share']];
        $out['vmcs'][] = [$id + ['kind' => 'served'], (int) $served->fetch()['n']];
        $out['vmcs'][] = [$id + ['kind' => 'succeeded'], rollout_vmcs($db, $r['rollout'], $sum, [0])];
        $out['vmcs'][] = [$id + ['kind' => 'failed'],
                          rollout_vmcs($db, $r['rollout'], $sum, FAILED_OUTCOMES)];
    }
    return $out;
}

// --- the page -----------------------------------------------------------------------------

metrics_allowed();
$data = (string) getenv('VMC_SPOOL');
$logs = (string) ($_SERVER['VMC_LOGS'] ?? '');
$text = '';

$folded = replies($data, $logs);
$replies = [];
foreach ($folded['replies'] as $key => $n) {
    [$script, $status] = explode(' ', $key);
    $replies[] = [['script' => $script, 'status' => $status], $n];
}
$text .= family('vmc_http_replies_total', 'counter',
                'Replies sent, by script and HTTP status.', $replies);
$times = [];
foreach ($folded['times'] as $script => $h) {
    $buckets = [];
    foreach (REPLY_BUCKETS as $i => $le) {
        $buckets[number($le)] = $h['buckets'][$i];
    }
    $times[] = [['script' => $script], $buckets, $h['sum'], $h['count']];
}
$text .= family('vmc_http_reply_seconds', 'histogram',
                'Time from the request to the last byte of the reply, by script.', $times);

$counts = metrics_counts();
$reports = [];
foreach ($counts['reports'] ?? [] as $key => $n) {
    [$outcome, $result] = explode(' ', $key . ' ', 2);
    $reports[] = [['outcome' => $outcome, 'result' => rtrim($result)], $n];
}
$text .= family('vmc_reports_total', 'counter',
                'Run reports this instance stored, by the run\'s outcome.', $reports);
$errors = [];
foreach ($counts['errors'] ?? [] as $script => $n) {
    $errors[] = [['script' => $script], $n];
}
$text .= family('vmc_database_errors_total', 'counter',
                'Database statements or connections that failed, by the script that met them.',
                $errors);
$waits = [];
foreach ($counts['waits'] ?? [] as $work => $h) {
    $buckets = [];
    foreach (DATABASE_BUCKETS as $i => $le) {
        $buckets[number($le)] = $h['buckets'][$i];
    }
    $waits[] = [['work' => $work], $buckets, $h['sum'], $h['count']];
}
$text .= family('vmc_database_seconds', 'histogram',
                'Time spent waiting on the database: a batch of requests, a report, the page.',
                $waits);

$spool = $data . '/' . SPOOL;
clearstatcache();
$text .= family('vmc_request_spool_bytes', 'gauge',
                'Request rows waiting in the spool for their batch.',
                [[[], is_file($spool) ? (int) filesize($spool) : 0]]);
$text .= family('vmc_request_spool_behind', 'gauge',
                '1 while the last batch did not go into the database.',
                [[[], spool_behind() ? 1 : 0]]);

db_wait(WAIT_REPORT_MS);
$up = 1;
$rollouts = ['state' => [], 'percent' => [], 'threshold' => [], 'vmcs' => []];
$started = microtime(true);
try {
    $rollouts = rollout_samples(db(), catalogue_source());
} catch (DatabaseError | PDOException $e) {
    error_log('metrics.php: ' . $e->getMessage());
    database_error('metrics');
    $up = 0;
}
$text .= family('vmc_database_up', 'gauge', '1 when this scrape could read the database.',
                [[[], $up]]);
$text .= family('vmc_rollout_state', 'gauge',
                'Each rollout of the catalogue: 1 for its state, 0 for the others.',
                $rollouts['state']);
$text .= family('vmc_rollout_share_percent', 'gauge',
                'The share of its prefix\'s VMCs a rollout serves its candidate to.',
                $rollouts['percent']);
$text .= family('vmc_rollout_halt_threshold', 'gauge',
                'Where a rollout halts: failed VMCs and their share of the runs.',
                $rollouts['threshold']);
$text .= family('vmc_rollout_vmcs', 'gauge',
                'VMCs a rollout served its candidate to, and those that reported it updated or failed.',
                $rollouts['vmcs']);

header('Content-Type: text/plain; version=0.0.4; charset=utf-8');
header('Cache-Control: no-store');
echo $text;
