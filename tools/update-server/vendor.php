<?php
// The vendor's page: the VMCs the server has seen, what their runs gave, and
// the staged rollouts.
//
// GET /vendor.php[?prefix=HEX][&outcome=N][&page=N]
//
// nginx lets in a client that gives a user and password of the password file
// named at start (HTTP basic authentication), and the loopback address only
// when the vendor opened it to that in so many words (see serve.py).
// Plain HTML, no script; every value from the database or the catalogue is
// escaped before it is shown. The database counts and pages (one row per VMC,
// counts per day, kept as the rows come in): a page costs the same at a
// thousand VMCs and at a million.

require __DIR__ . '/firmware.php';
require __DIR__ . '/db.php';

// The most VMCs one page lists (the newest first); filters narrow it down,
// and the pages after it hold the rest.
const MAX_VMCS_SHOWN = 500;
// Up to this many VMCs a filter keeps are sorted for their page (a sort of
// a few MB); more are walked in the order of the index until the page.
const SORTED_VMCS_MAX = 20000;
// The days of firmware requests shown (counts per version and status).
const REQUEST_DAYS_SHOWN = 14;
// The outcomes' names, as the records give them.
const OUTCOME_NAMES = [
    0 => 'updated', 1 => 'bad-usage', 2 => 'no-vmc', 3 => 'attempts-used-up',
    4 => 'not-firmware', 5 => 'image-refused', 6 => 'missing-acks', 7 => 'not-confirmed',
    8 => 'link-lost', 9 => 'not-cached', 10 => 'sync-incomplete', 11 => 'already-updated',
    129 => 'hung-up', 130 => 'interrupted',
];

function h($value): string
{
    return htmlspecialchars((string) $value, ENT_QUOTES | ENT_SUBSTITUTE | ENT_HTML5, 'UTF-8');
}

function page_fail(int $status, string $why): void
{
    http_response_code($status);
    header('Content-Type: text/plain; charset=utf-8');
    echo $why, "\n";
    exit;
}

// Rows of a query, in the order asked.
function rows(PDO $db, string $sql, array $params = []): array
{
    $statement = $db->prepare($sql);
    $statement->execute($params);
    return $statement->fetchAll();
}

// The condition on vmcs for the filters, and its parameters. A prefix is a
// range of the primary key ("G" sorts after every hexadecimal digit), which
// counts fast; $scan gives it as a test of each row instead, so that the
// database walks the index of when last heard of and stops at the page.
function vmcs_where(string $prefix, ?int $outcome, bool $scan = false): array
{
    $where = ['1 = 1'];
    $params = [];
    if ($prefix !== '' && $scan) {
        $where[] = 'SUBSTR(vmc, 1, ' . strlen($prefix) . ') = ?';
        $params[] = $prefix;
    } elseif ($prefix !== '') {
        $where[] = 'vmc >= ? AND vmc < ?';
        array_push($params, $prefix, $prefix . 'G');
    }
    if ($outcome !== null) {
        $where[] = 'outcome = ?';
        $params[] = $outcome;
    }
    return [implode(' AND ', $where), $params];
}

// One page of the VMCs seen (the last heard of first, by the server's clock)
// and how many there are in all. A few VMCs of a prefix are read by the
// prefix and sorted; many, in the order of the index, up to the page.
function vmcs_seen(PDO $db, string $prefix, ?int $outcome, int $page): array
{
    [$where, $params] = vmcs_where($prefix, $outcome);
    $total = (int) rows($db, "SELECT COUNT(*) AS n FROM vmcs WHERE $where", $params)[0]['n'];
    if ($total > SORTED_VMCS_MAX) {
        [$where, $params] = vmcs_where($prefix, $outcome, true);
    }
    $shown = rows($db, 'SELECT vmc, served, run_ver, outcome, result, heard_at, run_end'
                       . " FROM vmcs WHERE $where ORDER BY heard_at DESC, vmc DESC LIMIT "
                       . MAX_VMCS_SHOWN . ' OFFSET ' . (($page - 1) * MAX_VMCS_SHOWN), $params);
    return [$total, $shown];
}

function rollout_rows(PDO $db, string $catalogue, string $prefix): array
{
    $shown = [];
    foreach (catalogue_rollouts($catalogue) as $r) {
        if ($prefix !== '' && strncmp($r['prefix'], $prefix, strlen($prefix)) !== 0
            && strncmp($prefix, $r['prefix'], strlen($r['prefix'])) !== 0) {
            continue;
        }
        $image = preg_match('/\A[A-Za-z0-9][A-Za-z0-9._-]*\z/', $r['file'])
                 ? @file_get_contents($catalogue . '/' . $r['file']) : false;
        $sum = $image === false ? '' : md5(strtoupper(bin2hex($image)));
        $halt = rows($db, 'SELECT reason, at FROM rollout_halts WHERE rollout = ?', [$r['rollout']]);
        $state = $r['state'];
        if ($state === 'active' && $halt) {
            $state = 'halted by itself ' . $halt[0]['at'] . ': ' . $halt[0]['reason'];
        }
        $shown[] = ['rollout' => $r['rollout'], 'prefix' => $r['prefix'] === '' ? '*' : $r['prefix'],
                    'ver' => $r['ver'], 'percent' => $r['percent'],
                    'successes' => rollout_vmcs($db, $r['rollout'], $sum, [0]),
                    'failures' => rollout_vmcs($db, $r['rollout'], $sum, FAILED_OUTCOMES),
                    'state' => $state,
                    'threshold' => $r['halt_failures'] . ' and ' . $r['halt_share'] . '%'];
    }
    return $shown;
}

function table(array $head, array $rows, string $class): string
{
    $html = '<table class="' . h($class) . '"><thead><tr>';
    foreach ($head as $title) {
        $html .= '<th>' . h($title) . '</th>';
    }
    $html .= '</tr></thead><tbody>';
    foreach ($rows as $row) {
        $html .= '<tr>';
        foreach ($row as $cell) {
            $html .= '<td>' . h($cell ?? '-') . '</td>';
        }
        $html .= '</tr>';
    }
    if (!$rows) {
        $html .= '<tr><td colspan="' . count($head) . '">none</td></tr>';
    }
    return $html . '</tbody></table>';
}

// --- the filters ------------------------------------------------------------------

foreach (array_keys($_GET) as $key) {
    if (!in_array($key, ['prefix', 'outcome', 'page'], true)) {
        page_fail(400, 'filters: prefix, outcome and page only');
    }
}
$prefix = strtoupper(is_string($_GET['prefix'] ?? '') ? trim($_GET['prefix'] ?? '') : '-');
if (!preg_match('/\A[0-9A-F]{0,' . ID_DIGITS . '}\z/', $prefix)) {
    page_fail(400, 'prefix: hexadecimal digits only');
}
$outcome = $_GET['outcome'] ?? '';
if (!is_string($outcome) || ($outcome !== '' && !(ctype_digit($outcome)
                                                 && isset(OUTCOME_NAMES[(int) $outcome])))) {
    page_fail(400, 'outcome: one of the exit statuses');
}
$outcome = $outcome === '' ? null : (int) $outcome;
$page = $_GET['page'] ?? '1';
// A page number small enough that its offset is a plain integer.
if (!is_string($page) || !preg_match('/\A[1-9][0-9]{0,8}\z/', $page)) {
    page_fail(400, 'page: a whole number from 1');
}
$page = (int) $page;

db_wait(WAIT_PAGE_MS);
$started = microtime(true);
try {
    $db = db();
    try {
        take_spool();  // the requests that wait for their batch, first
    } catch (DatabaseError | PDOException $e) {
        error_log('vendor.php: requests not taken: ' . $e->getMessage());
    }
    [$total, $seen] = vmcs_seen($db, $prefix, $outcome, $page);
    [$where, $params] = vmcs_where($prefix, $outcome);
    $counts = rows($db, 'SELECT fw_ver, outcome, result, COUNT(*) AS runs,'
                        . " COUNT(DISTINCT vmc) AS vmcs FROM reports WHERE $where"
                        . ' GROUP BY fw_ver, outcome, result ORDER BY fw_ver, outcome', $params);
    $days = rows($db, 'SELECT day, ver, status, requests FROM request_days WHERE day >= ?'
                      . ' ORDER BY day DESC, ver, status',
                 [gmdate('Y-m-d', time() - (REQUEST_DAYS_SHOWN - 1) * 86400)]);
    $rollouts = rollout_rows($db, catalogue_folder(), $prefix);
} catch (DatabaseError | PDOException $e) {
    error_log('vendor.php: ' . $e->getMessage());
    database_error();
    page_fail(500, 'the database cannot be read now');
}

database_took('page', microtime(true) - $started);

$vmcRows = [];
foreach ($seen as $v) {
    $vmcRows[] = [$v['vmc'], $v['served'], $v['run_ver'],
                  $v['outcome'] === null ? null : $v['outcome'] . ' ' . $v['result'],
                  $v['heard_at'], $v['run_end']];
}
$countRows = array_map(fn($c) => [$c['fw_ver'], $c['outcome'] . ' ' . $c['result'], $c['runs'],
                                  $c['vmcs']], $counts);
$dayRows = array_map(fn($d) => [$d['day'], $d['ver'] === '' ? null : $d['ver'], $d['status'],
                                $d['requests']], $days);
$pages = max(1, (int) ceil($total / MAX_VMCS_SHOWN));
$link = function (int $to) use ($prefix, $outcome): string {
    return 'vendor.php?' . http_build_query(array_filter(
        ['prefix' => $prefix, 'outcome' => $outcome, 'page' => $to], fn($v) => $v !== null
                                                                               && $v !== ''));
};
$rolloutRows = array_map(fn($r) => [$r['rollout'], $r['prefix'], $r['ver'], $r['percent'] . '%',
                                    $r['successes'], $r['failures'], $r['threshold'], $r['state']],
                         $rollouts);

header('Content-Type: text/html; charset=utf-8');
header('Cache-Control: no-store');
header("Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'; form-action 'self'");
header('X-Frame-Options: DENY');
header('X-Content-Type-Options: nosniff');
header('Referrer-Policy: no-referrer');
?>
<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>VMC update server</title>
<style>
body { font-family: sans-serif; margin: 1.5em; }
table { border-collapse: collapse; margin-bottom: 1.5em; }
th, td { border: 1px solid #999; padding: 0.2em 0.5em; text-align: left; }
td { font-family: monospace; word-break: break-all; }
th { background: #eee; }
</style>
</head>
<body>
<h1>VMC update server</h1>
<form method="get" action="vendor.php">
<label>Identity prefix <input name="prefix" value="<?= h($prefix) ?>" size="20"></label>
<label>Last outcome <select name="outcome">
<option value="">any</option>
<?php foreach (OUTCOME_NAMES as $n => $name): ?>
<option value="<?= h($n) ?>"<?= $outcome === $n ? ' selected' : '' ?>><?= h($n . ' ' . $name) ?></option>
<?php endforeach ?>
</select></label>
<button type="submit">Show</button>
</form>
<h2>VMCs seen (<?= h($total) ?><?= $total > MAX_VMCS_SHOWN ? h(', page ' . $page . ' of ' . $pages) : '' ?>)</h2>
<?= table(['Identity', 'Last firmware served', 'Last run firmware', 'Last outcome',
           'Last heard (UTC)', 'Run ended (its own clock)'], $vmcRows, 'vmcs') ?>
<p class="pages"><?php if ($page > 1): ?><a href="<?= h($link($page - 1)) ?>">newer</a> <?php endif ?><?php if ($page < $pages): ?><a href="<?= h($link($page + 1)) ?>">older</a><?php endif ?></p>
<h2>Runs per version and outcome</h2>
<?= table(['Version', 'Outcome', 'Runs', 'VMCs'], $countRows, 'counts') ?>
<h2>Firmware requests per day (all VMCs, the last <?= h(REQUEST_DAYS_SHOWN) ?> days)</h2>
<?= table(['Day (UTC)', 'Version served', 'Status', 'Requests'], $dayRows, 'days') ?>
<h2>Rollouts</h2>
<?= table(['Rollout', 'Prefix', 'Version', 'Share', 'Successes', 'Failures', 'Halts at', 'State'],
          $rolloutRows, 'rollouts') ?>
</body>
</html>
