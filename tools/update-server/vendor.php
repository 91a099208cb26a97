<?php
// The vendor's page: the VMCs the server has seen, what their runs gave, and
// the staged rollouts.
//
// GET /vendor.php[?prefix=HEX][&outcome=N][&page=N][&csv=TABLE]
// GET /vendor.php?vmc=IDENTITY[&page=N][&csv=TABLE]    (one VMC's history)
//
// Above the tables, the runs per day by outcome (the last RUN_DAYS_SHOWN
// days, by the server's clock) and each rollout's progress, as SVG drawn
// here: no script, nothing from outside. csv= gives one table, as shown
// (the same filters, the same page), as CSV.
//
// nginx lets in a client that gives a user and password of the password file
// named at start (HTTP basic authentication), and the loopback address only
// when the vendor opened it to that in so many words (see serve.py).
// Plain HTML, no script; every value from the database or the catalogue is
// escaped before it is shown. The database counts and pages (one row per VMC,
// counts per day, kept as the rows come in): a page costs the same at a
// thousand VMCs and at a million.

require_once __DIR__ . '/firmware.php';
require_once __DIR__ . '/db.php';

// The most VMCs one page lists (the newest first); filters narrow it down,
// and the pages after it hold the rest.
const MAX_VMCS_SHOWN = 500;
// Up to this many VMCs a filter keeps are sorted for their page (a sort of
// a few MB); more are walked in the order of the index until the page.
const SORTED_VMCS_MAX = 20000;
// The days of firmware requests shown (counts per version and status).
const REQUEST_DAYS_SHOWN = 14;
// The days of runs the chart shows.
const RUN_DAYS_SHOWN = 30;
// The most runs and requests of one VMC a page of its history lists.
const HISTORY_SHOWN = 100;
// The most lines of runs per version and outcome a page shows (the table
// grows with every version released).
const COUNTS_SHOWN = 100;
// The tables a page offers as CSV.
const CSV_TABLES = ['vmcs', 'counts', 'days', 'rollouts', 'writes', 'runs', 'requests'];
// The release pipeline's last writes shown (GET /api/v1/writes pages them all).
const WRITES_SHOWN = 20;
// The chart's colours by outcome: updated and already updated green, the
// failures that halt a rollout red, the rest amber.
const OUTCOME_COLOURS = [0 => '#2e7d32', 11 => '#81c784', 6 => '#c62828', 8 => '#e57373'];
const OTHER_COLOUR = '#f9a825';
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

// A table; $link gives, for a row, the address its first cell links to.
function table(array $head, array $rows, string $class, ?callable $link = null): string
{
    $html = '<table class="' . h($class) . '"><thead><tr>';
    foreach ($head as $title) {
        $html .= '<th>' . h($title) . '</th>';
    }
    $html .= '</tr></thead><tbody>';
    foreach ($rows as $row) {
        $html .= '<tr>';
        foreach (array_values($row) as $i => $cell) {
            $text = h($cell ?? '-');
            if ($i === 0 && $link !== null && $cell !== null) {
                $text = '<a href="' . h($link($row)) . '">' . $text . '</a>';
            }
            $html .= '<td>' . $text . '</td>';
        }
        $html .= '</tr>';
    }
    if (!$rows) {
        $html .= '<tr><td colspan="' . count($head) . '">none</td></tr>';
    }
    return $html . '</tbody></table>';
}

// One table as CSV (RFC 4180), as the page shows it. A cell that a
// spreadsheet would take for a formula (=, +, -, @ first) gets a ' before it.
function send_csv(string $name, array $head, array $rows): void
{
    header('Content-Type: text/csv; charset=utf-8');
    header('Content-Disposition: attachment; filename="' . $name . '.csv"');
    header('Cache-Control: no-store');
    header('X-Content-Type-Options: nosniff');
    foreach (array_merge([$head], $rows) as $row) {
        $cells = [];
        foreach ($row as $cell) {
            $cell = (string) ($cell ?? '');
            if ($cell !== '' && strpbrk($cell[0], "=+-@\t\r") !== false) {
                $cell = "'" . $cell;
            }
            $cells[] = '"' . str_replace('"', '""', $cell) . '"';
        }
        echo implode(',', $cells), "\r\n";
    }
    exit;
}

function outcome_colour(int $outcome): string
{
    return OUTCOME_COLOURS[$outcome] ?? OTHER_COLOUR;
}

// The runs per day by outcome as stacked bars: a day a column, the newest
// on the right; each bar's title names its day, outcome and runs.
function runs_chart(array $perDay, array $outcomes): string
{
    $w = 900;
    $h = 220;
    $left = 40;
    $bottom = 30;
    $barW = ($w - $left) / RUN_DAYS_SHOWN;
    $most = max(1, ...array_map('array_sum', array_values($perDay) ?: [[0]]));
    $svg = '<svg class="runs-chart" xmlns="http://www.w3.org/2000/svg" width="' . $w
           . '" height="' . ($h + 30) . '" viewBox="0 0 ' . $w . ' ' . ($h + 30)
           . '" role="img" aria-label="Runs per day by outcome">';
    $svg .= '<line x1="' . $left . '" y1="' . ($h - $bottom) . '" x2="' . $w . '" y2="'
            . ($h - $bottom) . '" stroke="#999"/>';
    $svg .= '<text x="' . ($left - 4) . '" y="12" text-anchor="end" font-size="11">'
            . h($most) . '</text>';
    $svg .= '<text x="' . ($left - 4) . '" y="' . ($h - $bottom) . '" text-anchor="end"'
            . ' font-size="11">0</text>';
    $days = array_keys($perDay);
    foreach ($days as $i => $day) {
        $x = $left + $i * $barW;
        $y = $h - $bottom;
        foreach ($perDay[$day] as $outcome => $n) {
            $bh = ($h - $bottom - 14) * $n / $most;
            $y -= $bh;
            $svg .= '<rect class="run" x="' . round($x + 1, 1) . '" y="' . round($y, 1)
                    . '" width="' . round($barW - 2, 1) . '" height="' . round($bh, 1)
                    . '" fill="' . outcome_colour($outcome) . '"><title>'
                    . h($day . ': ' . $n . ' ' . $outcome . ' ' . (OUTCOME_NAMES[$outcome] ?? ''))
                    . '</title></rect>';
        }
        if ($i % 5 === 4 || $i === count($days) - 1) {
            $svg .= '<text x="' . round($x + $barW / 2, 1) . '" y="' . ($h - $bottom + 14)
                    . '" text-anchor="middle" font-size="10">' . h(substr($day, 5)) . '</text>';
        }
    }
    $x = $left;
    foreach ($outcomes as $outcome) {
        $svg .= '<rect x="' . $x . '" y="' . ($h + 8) . '" width="10" height="10" fill="'
                . outcome_colour($outcome) . '"/><text x="' . ($x + 14) . '" y="' . ($h + 17)
                . '" font-size="11">' . h($outcome . ' ' . (OUTCOME_NAMES[$outcome] ?? ''))
                . '</text>';
        $x += 130;
    }
    return $svg . '</svg>';
}

// A rollout's progress: the VMCs it served, of them those that reported it
// updated and those that failed; beside it the failures against the
// threshold where it halts (a mark at the threshold's count and share).
function rollout_bars(array $rollouts): string
{
    $w = 1100;
    $rowH = 64;
    $barW = 560;
    $left = 0;
    $svg = '<svg class="rollout-bars" xmlns="http://www.w3.org/2000/svg" width="' . $w
           . '" height="' . max(1, count($rollouts)) * $rowH . '" role="img"'
           . ' aria-label="Rollouts">';
    foreach (array_values($rollouts) as $i => $r) {
        $top = $i * $rowH;
        $y = $top + 18;
        $served = max(1, $r['served']);
        $ok = $barW * $r['successes'] / $served;
        $bad = $barW * $r['failures'] / $served;
        $svg .= '<text x="0" y="' . ($top + 13) . '" font-size="12">'
                . h($r['rollout'] . ' (' . $r['prefix'] . ', ' . $r['ver'] . ', '
                    . $r['percent'] . '% of its VMCs)') . '</text>';
        $svg .= '<rect class="served" x="' . $left . '" y="' . $y . '" width="' . $barW
                . '" height="16" fill="#ddd"><title>' . h($r['served'] . ' VMCs served')
                . '</title></rect>';
        $svg .= '<rect class="succeeded" x="' . $left . '" y="' . $y . '" width="'
                . round($ok, 1) . '" height="16" fill="#2e7d32"><title>'
                . h($r['successes'] . ' updated') . '</title></rect>';
        $svg .= '<rect class="failed" x="' . round($left + $ok, 1) . '" y="' . $y . '" width="'
                . round($bad, 1) . '" height="16" fill="#c62828"><title>'
                . h($r['failures'] . ' failed') . '</title></rect>';
        // The failures against the threshold: the bar fills at the count
        // where the rollout halts.
        $limit = max(1, $r['halt_failures']);
        $fill = min(1, $r['failures'] / $limit) * $barW;
        $svg .= '<rect x="' . $left . '" y="' . ($y + 20) . '" width="' . $barW
                . '" height="8" fill="#f3e0e0"/>';
        $svg .= '<rect class="to-threshold" x="' . $left . '" y="' . ($y + 20) . '" width="'
                . round($fill, 1) . '" height="8" fill="#c62828"><title>'
                . h($r['failures'] . ' of ' . $r['halt_failures'] . ' failures where it halts ('
                    . $r['halt_share'] . '% of the runs)') . '</title></rect>';
        $svg .= '<text x="' . ($left + $barW + 8) . '" y="' . ($y + 13) . '" font-size="11">'
                . h($r['served'] . ' served, ' . $r['successes'] . ' updated, ' . $r['failures']
                    . ' failed') . '</text>';
        $svg .= '<text x="' . ($left + $barW + 8) . '" y="' . ($y + 28) . '" font-size="11">'
                . h('halts at ' . $r['threshold'] . '; '
                    . preg_replace('/ [0-9]{4}-.*\\z/s', '', $r['state'])) . '</text>';
    }
    return $svg . '</svg>';
}

// --- the filters ------------------------------------------------------------------

foreach (array_keys($_GET) as $key) {
    if (!in_array($key, ['prefix', 'outcome', 'page', 'counts_page', 'vmc', 'csv'], true)) {
        page_fail(400, 'filters: prefix, outcome, page, counts_page, vmc and csv only');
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
$countsPage = $_GET['counts_page'] ?? '1';
if (!is_string($countsPage) || !preg_match('/\A[1-9][0-9]{0,8}\z/', $countsPage)) {
    page_fail(400, 'counts_page: a whole number from 1');
}
$countsPage = (int) $countsPage;
$vmc = $_GET['vmc'] ?? null;
if ($vmc !== null && (!is_string($vmc) || !preg_match('/\A[0-9A-F]{' . ID_DIGITS . '}\z/', $vmc)
                      || $prefix !== '' || $outcome !== null)) {
    page_fail(400, 'vmc: one identity, upper case, and no other filter');
}
$csv = $_GET['csv'] ?? null;
if ($csv !== null && (!is_string($csv) || !in_array($csv, CSV_TABLES, true))) {
    page_fail(400, 'csv: one of the tables (' . implode(', ', CSV_TABLES) . ')');
}

// Where a link of this page goes: these filters with $change.
$link = function (array $change) use ($prefix, $outcome, $vmc, $page, $countsPage): string {
    $query = array_merge(['vmc' => $vmc, 'prefix' => $prefix, 'outcome' => $outcome,
                          'page' => $page, 'counts_page' => $countsPage], $change);
    foreach (['page', 'counts_page'] as $key) {
        $query[$key] = $query[$key] === 1 ? null : $query[$key];
    }
    return 'vendor.php?' . http_build_query(array_filter($query, fn($v) => $v !== null
                                                                          && $v !== ''));
};

db_wait(WAIT_PAGE_MS);
$started = microtime(true);
try {
    $db = db();
    try {
        take_spool();  // the requests that wait for their batch, first
    } catch (DatabaseError | PDOException $e) {
        error_log('vendor.php: requests not taken: ' . $e->getMessage());
    }
    if ($vmc !== null) {
        // One VMC's history: its runs (by when the server received them) and
        // its firmware requests (the raw rows kept), the newest first.
        $offset = ($page - 1) * HISTORY_SHOWN;
        $runs = rows($db, 'SELECT received_at, run_start, run_end, program, program_version,'
                          . ' fw_ver, outcome, result, blocks, missed_acks, client FROM reports'
                          . ' WHERE vmc = ? ORDER BY received_at DESC LIMIT ' . (HISTORY_SHOWN + 1)
                          . ' OFFSET ' . $offset, [$vmc]);
        $requests = rows($db, 'SELECT at, ver, status, rollout, instance FROM requests'
                              . ' WHERE vmc = ? ORDER BY at DESC LIMIT ' . (HISTORY_SHOWN + 1)
                              . ' OFFSET ' . $offset, [$vmc]);
        $now = rows($db, 'SELECT served, served_at, run_ver, outcome, result, heard_at FROM vmcs'
                         . ' WHERE vmc = ?', [$vmc]);
    } else {
        [$total, $seen] = vmcs_seen($db, $prefix, $outcome, $page);
        [$where, $params] = vmcs_where($prefix, $outcome);
        $counts = rows($db, 'SELECT fw_ver, outcome, result, COUNT(*) AS runs,'
                            . " COUNT(DISTINCT vmc) AS vmcs FROM reports WHERE $where"
                            . ' GROUP BY fw_ver, outcome, result ORDER BY fw_ver, outcome LIMIT '
                            . (COUNTS_SHOWN + 1) . ' OFFSET ' . (($countsPage - 1) * COUNTS_SHOWN),
                       $params);
        $days = rows($db, 'SELECT day, ver, status, requests FROM request_days WHERE day >= ?'
                          . ' ORDER BY day DESC, ver, status',
                     [gmdate('Y-m-d', time() - (REQUEST_DAYS_SHOWN - 1) * 86400)]);
        $first = gmdate('Y-m-d', time() - (RUN_DAYS_SHOWN - 1) * 86400);
        $runDays = rows($db, 'SELECT SUBSTR(received_at, 1, 10) AS day, outcome, COUNT(*) AS runs'
                             . " FROM reports WHERE $where AND received_at >= ?"
                             . ' GROUP BY SUBSTR(received_at, 1, 10), outcome',
                        array_merge($params, [$first]));
        $rollouts = rollout_rows($db, catalogue_source(), $prefix);
        $writes = rows($db, 'SELECT at, token, route, status, result, client FROM api_writes'
                            . ' ORDER BY id DESC LIMIT ' . WRITES_SHOWN);
    }
} catch (DatabaseError | PDOException $e) {
    error_log('vendor.php: ' . $e->getMessage());
    database_error();
    page_fail(500, 'the database cannot be read now');
}
database_took('page', microtime(true) - $started);

header("Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'; form-action 'self'");
header('X-Frame-Options: DENY');
header('Referrer-Policy: no-referrer');

// --- one VMC's page -------------------------------------------------------------------

if ($vmc !== null) {
    $more = count($runs) > HISTORY_SHOWN || count($requests) > HISTORY_SHOWN;
    $runRows = array_map(fn($r) => [$r['received_at'], $r['run_start'], $r['run_end'],
                                    $r['program'] . ' ' . $r['program_version'], $r['fw_ver'],
                                    $r['outcome'] . ' ' . $r['result'], $r['blocks'],
                                    $r['missed_acks'], $r['client']],
                         array_slice($runs, 0, HISTORY_SHOWN));
    $runHead = ['Received (UTC)', 'Run began (its own clock)', 'Run ended (its own clock)',
                'Program', 'Firmware', 'Outcome', 'Blocks', 'Missed acks', 'From'];
    $requestRows = array_map(fn($r) => [$r['at'], $r['ver'], $r['status'], $r['rollout'],
                                        $r['instance']], array_slice($requests, 0, HISTORY_SHOWN));
    $requestHead = ['Asked (UTC)', 'Version served', 'Status', 'Rollout', 'Server'];
    if ($csv === 'runs') {
        send_csv('runs', $runHead, $runRows);
    } elseif ($csv === 'requests') {
        send_csv('requests', $requestHead, $requestRows);
    } elseif ($csv !== null) {
        page_fail(400, 'csv: runs or requests on a VMC\'s page');
    }
    header('Content-Type: text/html; charset=utf-8');
    header('Cache-Control: no-store');
    header('X-Content-Type-Options: nosniff');
    $last = $now[0] ?? null;
    ?>
<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>VMC <?= h($vmc) ?></title>
<style>
body { font-family: sans-serif; margin: 1.5em; }
table { border-collapse: collapse; margin-bottom: 0.5em; }
th, td { border: 1px solid #999; padding: 0.2em 0.5em; text-align: left; }
td { font-family: monospace; word-break: break-all; }
th { background: #eee; }
.vmc { font-family: monospace; word-break: break-all; }
</style>
</head>
<body>
<p><a href="vendor.php">All VMCs</a></p>
<h1>VMC <span class="vmc"><?= h($vmc) ?></span></h1>
<?php if ($last): ?>
<p class="now">Last firmware served: <?= h($last['served'] ?? '-') ?>; last run: <?= h($last['run_ver'] ?? '-') ?>, <?= h($last['outcome'] === null ? '-' : $last['outcome'] . ' ' . $last['result']) ?>; last heard of <?= h($last['heard_at']) ?>.</p>
<?php else: ?>
<p class="now">Never heard of.</p>
<?php endif ?>
<h2>Runs reported</h2>
<?= table($runHead, $runRows, 'runs') ?>
<p><a href="<?= h($link(['csv' => 'runs'])) ?>">CSV</a></p>
<h2>Firmware requests (the last <?= h(REQUEST_KEEP_DAYS) ?> days)</h2>
<?= table($requestHead, $requestRows, 'requests') ?>
<p><a href="<?= h($link(['csv' => 'requests'])) ?>">CSV</a></p>
<p class="pages"><?php if ($page > 1): ?><a href="<?= h($link(['page' => $page - 1])) ?>">previous</a> <?php endif ?><?php if ($more): ?><a href="<?= h($link(['page' => $page + 1])) ?>">next</a><?php endif ?></p>
</body>
</html>
<?php
    exit;
}

// --- the fleet's page ----------------------------------------------------------------

$vmcRows = [];
foreach ($seen as $v) {
    $vmcRows[] = [$v['vmc'], $v['served'], $v['run_ver'],
                  $v['outcome'] === null ? null : $v['outcome'] . ' ' . $v['result'],
                  $v['heard_at'], $v['run_end']];
}
$vmcHead = ['Identity', 'Last firmware served', 'Last run firmware', 'Last outcome',
            'Last heard (UTC)', 'Run ended (its own clock)'];
$countsMore = count($counts) > COUNTS_SHOWN;
$counts = array_slice($counts, 0, COUNTS_SHOWN);
$countRows = array_map(fn($c) => [$c['fw_ver'], $c['outcome'] . ' ' . $c['result'], $c['runs'],
                                  $c['vmcs']], $counts);
$countHead = ['Version', 'Outcome', 'Runs', 'VMCs'];
$dayRows = array_map(fn($d) => [$d['day'], $d['ver'] === '' ? null : $d['ver'], $d['status'],
                                $d['requests']], $days);
$dayHead = ['Day (UTC)', 'Version served', 'Status', 'Requests'];
$pages = max(1, (int) ceil($total / MAX_VMCS_SHOWN));
$rolloutRows = array_map(fn($r) => [$r['rollout'], $r['prefix'], $r['ver'], $r['percent'] . '%',
                                    $r['served'], $r['successes'], $r['failures'], $r['threshold'],
                                    $r['state']],
                         $rollouts);
$rolloutHead = ['Rollout', 'Prefix', 'Version', 'Share', 'Served', 'Successes', 'Failures',
                'Halts at', 'State'];
$writeRows = array_map(fn($w) => [$w['at'], $w['token'], $w['route'], $w['status'],
                                  $w['result'], $w['client']], $writes);
$writeHead = ['When (UTC)', 'Token', 'Route', 'Status', 'Result', 'Client'];
$tables = ['vmcs' => [$vmcHead, $vmcRows], 'counts' => [$countHead, $countRows],
           'days' => [$dayHead, $dayRows], 'rollouts' => [$rolloutHead, $rolloutRows],
           'writes' => [$writeHead, $writeRows]];
if ($csv !== null) {
    if (!isset($tables[$csv])) {
        page_fail(400, 'csv: vmcs, counts, days, rollouts or writes on this page');
    }
    send_csv($csv, ...$tables[$csv]);
}
// The chart's days, the oldest first, each with its runs by outcome.
$perDay = [];
for ($i = RUN_DAYS_SHOWN - 1; $i >= 0; $i--) {
    $perDay[gmdate('Y-m-d', time() - $i * 86400)] = [];
}
$chartOutcomes = [];
foreach ($runDays as $d) {
    if (isset($perDay[$d['day']])) {
        $perDay[$d['day']][(int) $d['outcome']] = (int) $d['runs'];
        $chartOutcomes[(int) $d['outcome']] = true;
    }
}
foreach ($perDay as &$byOutcome) {
    ksort($byOutcome);
}
unset($byOutcome);
$chartOutcomes = array_keys($chartOutcomes);
sort($chartOutcomes);
$vmcLink = fn(array $row) => 'vendor.php?' . http_build_query(['vmc' => $row[0]]);
$csvLink = fn(string $table) => '<p><a href="' . h($link(['csv' => $table])) . '">CSV</a></p>';

header('Content-Type: text/html; charset=utf-8');
header('Cache-Control: no-store');
header('X-Content-Type-Options: nosniff');
?>
<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>VMC update server</title>
<style>
body { font-family: sans-serif; margin: 1.5em; }
table { border-collapse: collapse; margin-bottom: 0.5em; }
th, td { border: 1px solid #999; padding: 0.2em 0.5em; text-align: left; }
td { font-family: monospace; word-break: break-all; }
th { background: #eee; }
svg { display: block; margin-bottom: 1em; }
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
<h2>Runs per day by outcome (the last <?= h(RUN_DAYS_SHOWN) ?> days, UTC)</h2>
<?= runs_chart($perDay, $chartOutcomes) ?>
<?php if ($rollouts): ?>
<h2>Rollouts' progress</h2>
<?= rollout_bars($rollouts) ?>
<?php endif ?>
<h2>VMCs seen (<?= h($total) ?><?= $total > MAX_VMCS_SHOWN ? h(', page ' . $page . ' of ' . $pages) : '' ?>)</h2>
<?= table($vmcHead, $vmcRows, 'vmcs', $vmcLink) ?>
<p class="pages"><?php if ($page > 1): ?><a href="<?= h($link(['page' => $page - 1])) ?>">previous</a> <?php endif ?><?php if ($page < $pages): ?><a href="<?= h($link(['page' => $page + 1])) ?>">next</a><?php endif ?></p>
<?= $csvLink('vmcs') ?>
<h2>Runs per version and outcome</h2>
<?= table($countHead, $countRows, 'counts') ?>
<p class="pages"><?php if ($countsPage > 1): ?><a href="<?= h($link(['counts_page' => $countsPage - 1])) ?>">previous</a> <?php endif ?><?php if ($countsMore): ?><a href="<?= h($link(['counts_page' => $countsPage + 1])) ?>">next</a><?php endif ?></p>
<?= $csvLink('counts') ?>
<h2>Firmware requests per day (all VMCs, the last <?= h(REQUEST_DAYS_SHOWN) ?> days)</h2>
<?= table($dayHead, $dayRows, 'days') ?>
<?= $csvLink('days') ?>
<h2>Rollouts</h2>
<?= table($rolloutHead, $rolloutRows, 'rollouts') ?>
<?= $csvLink('rollouts') ?>
<h2>The release pipeline's writes (the last <?= h(WRITES_SHOWN) ?>)</h2>
<?= table($writeHead, $writeRows, 'writes') ?>
<?= $csvLink('writes') ?>
</body>
</html>
