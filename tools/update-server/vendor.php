<?php
// The vendor's page: the VMCs the server has seen, what their runs gave, and
// the staged rollouts.
//
// GET /vendor.php[?prefix=HEX][&outcome=N]
//
// nginx lets only the loopback address in, or a client that gives a user and
// password of the password file named at start (HTTP basic authentication).
// Plain HTML, no script; every value from the database or the catalogue is
// escaped before it is shown.

require __DIR__ . '/firmware.php';
require __DIR__ . '/db.php';

// The most VMCs one page lists (the newest first); filters narrow it down.
const MAX_VMCS_SHOWN = 500;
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

// Each VMC seen, by its identity: the last firmware served (from the
// requests) and its last run (from the reports).
function vmcs_seen(PDO $db, string $prefix): array
{
    $like = $prefix . '%';
    $seen = [];
    foreach (rows($db, 'SELECT r.vmc, r.ver, r.at FROM requests r JOIN (SELECT vmc, MAX(at) AS at'
                       . ' FROM requests WHERE status = 200 AND vmc LIKE ? GROUP BY vmc) l'
                       . ' ON r.vmc = l.vmc AND r.at = l.at WHERE r.status = 200', [$like]) as $r) {
        $seen[$r['vmc']] = ['served' => $r['ver'], 'served_at' => $r['at'], 'ver' => null,
                            'outcome' => null, 'result' => null, 'run_end' => null];
    }
    foreach (rows($db, 'SELECT p.vmc, p.fw_ver, p.outcome, p.result, p.run_end FROM reports p'
                       . ' JOIN (SELECT vmc, MAX(run_end) AS run_end FROM reports'
                       . " WHERE vmc <> '' AND vmc LIKE ? GROUP BY vmc) l"
                       . ' ON p.vmc = l.vmc AND p.run_end = l.run_end', [$like]) as $r) {
        $seen[$r['vmc']] = array_merge($seen[$r['vmc']] ?? ['served' => null, 'served_at' => null],
                                       ['ver' => $r['fw_ver'], 'outcome' => (int) $r['outcome'],
                                        'result' => $r['result'], 'run_end' => $r['run_end']]);
    }
    foreach ($seen as $vmc => $v) {
        $seen[$vmc]['when'] = max((string) $v['served_at'], (string) $v['run_end']);
    }
    uasort($seen, fn($a, $b) => strcmp($b['when'], $a['when']));
    return $seen;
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
        $count = function (array $outcomes) use ($db, $r, $sum) {
            $marks = implode(', ', array_fill(0, count($outcomes), '?'));
            return (int) rows($db, 'SELECT COUNT(DISTINCT vmc) AS n FROM reports WHERE fw_sum = ?'
                                   . " AND vmc LIKE ? AND outcome IN ($marks)",
                              array_merge([$sum, $r['prefix'] . '%'], $outcomes))[0]['n'];
        };
        $halt = rows($db, 'SELECT reason, at FROM rollout_halts WHERE rollout = ?', [$r['rollout']]);
        $state = $r['state'];
        if ($state === 'active' && $halt) {
            $state = 'halted by itself ' . $halt[0]['at'] . ': ' . $halt[0]['reason'];
        }
        $shown[] = ['rollout' => $r['rollout'], 'prefix' => $r['prefix'] === '' ? '*' : $r['prefix'],
                    'ver' => $r['ver'], 'percent' => $r['percent'], 'successes' => $count([0]),
                    'failures' => $count(FAILED_OUTCOMES), 'state' => $state,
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
    if (!in_array($key, ['prefix', 'outcome'], true)) {
        page_fail(400, 'filters: prefix and outcome only');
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

try {
    $db = db();
    take_spool();  // the requests that wait for their batch, first
    $seen = vmcs_seen($db, $prefix);
    if ($outcome !== null) {
        $seen = array_filter($seen, fn($v) => $v['outcome'] === $outcome);
    }
    $countParams = [$prefix . '%'];
    $countWhere = 'vmc LIKE ?';
    if ($outcome !== null) {
        $countWhere .= ' AND outcome = ?';
        $countParams[] = $outcome;
    }
    $counts = rows($db, 'SELECT fw_ver, outcome, result, COUNT(*) AS runs,'
                        . ' COUNT(DISTINCT vmc) AS vmcs FROM reports WHERE ' . $countWhere
                        . ' GROUP BY fw_ver, outcome, result ORDER BY fw_ver, outcome',
                   $countParams);
    $rollouts = rollout_rows($db, catalogue_folder(), $prefix);
} catch (DatabaseError | PDOException $e) {
    error_log('vendor.php: ' . $e->getMessage());
    page_fail(500, 'the database cannot be read now');
}

$shownSeen = array_slice($seen, 0, MAX_VMCS_SHOWN, true);
$vmcRows = [];
foreach ($shownSeen as $vmc => $v) {
    $vmcRows[] = [$vmc, $v['served'], $v['ver'],
                  $v['outcome'] === null ? null : $v['outcome'] . ' ' . $v['result'], $v['when']];
}
$countRows = array_map(fn($c) => [$c['fw_ver'], $c['outcome'] . ' ' . $c['result'], $c['runs'],
                                  $c['vmcs']], $counts);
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
<h2>VMCs seen (<?= h(count($seen)) ?><?= count($seen) > MAX_VMCS_SHOWN ? h(', the newest ' . MAX_VMCS_SHOWN . ' shown') : '' ?>)</h2>
<?= table(['Identity', 'Last firmware served', 'Last run firmware', 'Last outcome', 'When (UTC)'],
          $vmcRows, 'vmcs') ?>
<h2>Runs per version and outcome</h2>
<?= table(['Version', 'Outcome', 'Runs', 'VMCs'], $countRows, 'counts') ?>
<h2>Rollouts</h2>
<?= table(['Rollout', 'Prefix', 'Version', 'Share', 'Successes', 'Failures', 'Halts at', 'State'],
          $rolloutRows, 'rollouts') ?>
</body>
</html>
