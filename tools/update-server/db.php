<?php
// The server's database: what it served to which VMC, and the runs' reports.
//
// One schema for SQLite and PostgreSQL, reached through PDO with prepared
// statements only. The connection is the environment's VMC_DATABASE (a PDO
// data source name, "sqlite:/path/vmc.sqlite" or "pgsql:host=...;dbname=...",
// set by the PHP-FPM pool). The schema is made and moved on by the numbered
// files in migrations/ (migrate.php runs them when the server starts); a
// script meets only a database at the version it was written for.

// The schema version these scripts read and write: the last migration.
const SCHEMA_VERSION = 5;
// How long a script waits for a connection (seconds; libpq waits 2 at least).
const CONNECT_WAIT_S = 2;
// How long one statement may wait for a lock or run, by what waits on it
// (milliseconds): an updater's request (the halt check before its reply, its
// row after, while the worker it holds keeps other updaters waiting), a run
// report (the updater sends it again later), the vendor's page.
const WAIT_UPDATE_MS = 200;
const WAIT_REPORT_MS = 3000;
const WAIT_PAGE_MS = 10000;
// How long start waits for another server's migration (SQLite's lock).
const MIGRATE_WAIT_MS = 600000;
// Only these drivers are known to take the one schema.
const DRIVERS = ['sqlite', 'pgsql'];

final class DatabaseError extends Exception
{
}

function db_connect(string $dsn, bool $persistent = false): PDO
{
    $driver = strstr($dsn, ':', true);
    if (!in_array($driver, DRIVERS, true)) {
        throw new DatabaseError('database: neither sqlite: nor pgsql:');
    }
    try {
        // A worker keeps its connection from one request to the next: a
        // request then costs its statements only.
        $db = new PDO($dsn, null, null, [
            PDO::ATTR_ERRMODE => PDO::ERRMODE_EXCEPTION,
            PDO::ATTR_EMULATE_PREPARES => false,
            PDO::ATTR_TIMEOUT => CONNECT_WAIT_S,
            PDO::ATTR_DEFAULT_FETCH_MODE => PDO::FETCH_ASSOC,
            PDO::ATTR_PERSISTENT => $persistent,
        ]);
        if ($driver === 'sqlite') {
            $db->exec('PRAGMA busy_timeout = ' . WAIT_REPORT_MS);
            // With WAL a commit waits for no disk flush (the checkpoint does):
            // a power cut may lose the last rows, never the database.
            $db->exec('PRAGMA synchronous = NORMAL');
        }
    } catch (PDOException $e) {
        throw new DatabaseError('database: cannot connect: ' . $e->getMessage());
    }
    return $db;
}

function db_version(PDO $db): int
{
    try {
        $row = $db->query('SELECT MAX(version) AS v FROM schema_version')->fetch();
    } catch (PDOException $e) {
        return 0;  // no schema yet
    }
    return (int) ($row['v'] ?? 0);
}

// How long each statement of this script may wait (milliseconds): set by
// the script before its first db(); a kept connection takes it anew at each
// request.
function db_wait(?int $ms = null): int
{
    static $wait = WAIT_UPDATE_MS;
    if ($ms !== null) {
        $wait = $ms;
    }
    return $wait;
}

// The database the scripts work on, at SCHEMA_VERSION; DatabaseError when
// there is none, or when it is at another version (a migration not run, or a
// newer one than these scripts know). Every statement on it waits db_wait()
// at most, for a lock or for its work, then fails.
function db(): PDO
{
    static $db = null;
    if ($db !== null) {
        return $db;
    }
    $dsn = getenv('VMC_DATABASE');
    if (!is_string($dsn) || $dsn === '') {
        throw new DatabaseError('database: VMC_DATABASE not set');
    }
    $conn = db_connect($dsn, true);
    try {
        if ($conn->getAttribute(PDO::ATTR_DRIVER_NAME) === 'sqlite') {
            $conn->exec('PRAGMA busy_timeout = ' . db_wait());
        } else {
            $conn->prepare("SELECT set_config('statement_timeout', ?, false),"
                           . " set_config('lock_timeout', ?, false)")
                ->execute([db_wait() . 'ms', db_wait() . 'ms']);
        }
    } catch (PDOException $e) {
        throw new DatabaseError('database: ' . $e->getMessage());
    }
    $version = db_version($conn);
    if ($version !== SCHEMA_VERSION) {
        throw new DatabaseError("database: schema version $version, these scripts need "
                                . SCHEMA_VERSION . ' (run migrate.php)');
    }
    return $db = $conn;
}

// Runs the migrations the database lacks, up to SCHEMA_VERSION, each
// in one transaction with its version mark: a migration is all there or not
// at all. Two servers starting together take turns. Returns the versions run.
function db_migrate(PDO $db, string $folder): array
{
    $driver = $db->getAttribute(PDO::ATTR_DRIVER_NAME);
    $files = glob($folder . '/[0-9][0-9][0-9]-*.sql') ?: [];
    sort($files, SORT_STRING);
    $done = [];
    // SQLite: the write lock at once; PostgreSQL: a lock of the migrator's own
    // (a number no other program of this database takes), to the transaction's end.
    if ($driver === 'sqlite') {
        // Readers never wait for the writer (kept in the file, set once here).
        $db->exec('PRAGMA journal_mode = WAL');
        // Another server's migration may take a while on a large database.
        $db->exec('PRAGMA busy_timeout = ' . MIGRATE_WAIT_MS);
        $db->exec('BEGIN IMMEDIATE');
    } else {
        $db->beginTransaction();
        $db->exec('SELECT pg_advisory_xact_lock(7308451)');
    }
    try {
        $db->exec('CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)');
        $current = db_version($db);
        if ($current > SCHEMA_VERSION) {
            throw new DatabaseError("database: schema version $current is newer than these "
                                    . 'scripts (' . SCHEMA_VERSION . ')');
        }
        // Each step not taken yet, by its number: a step numbered below one
        // taken already (branches that each added one) still runs.
        $taken = array_map('intval', $db->query('SELECT version FROM schema_version')
                                         ->fetchAll(PDO::FETCH_COLUMN));
        foreach ($files as $file) {
            $version = (int) basename($file);
            if (in_array($version, $taken, true) || $version > SCHEMA_VERSION) {
                continue;
            }
            foreach (sql_statements((string) file_get_contents($file), $driver) as $statement) {
                $db->exec($statement);
            }
            $db->prepare('INSERT INTO schema_version (version) VALUES (?)')->execute([$version]);
            $done[] = $version;
        }
        if (db_version($db) !== SCHEMA_VERSION) {
            throw new DatabaseError('database: migrations up to ' . SCHEMA_VERSION
                                    . " missing in $folder");
        }
        $driver === 'sqlite' ? $db->exec('COMMIT') : $db->commit();
    } catch (Throwable $e) {
        $driver === 'sqlite' ? $db->exec('ROLLBACK') : $db->rollBack();
        throw $e;
    }
    return $done;
}

// A migration file's statements for a driver: separated by a ';' at a
// line's end; lines beginning with "--" are comments; a statement beginning
// "@pgsql " or "@sqlite " is for that driver only.
function sql_statements(string $text, string $driver): array
{
    $lines = array_filter(explode("\n", $text), fn($l) => !str_starts_with(ltrim($l), '--'));
    $parts = preg_split('/;\s*$/m', implode("\n", $lines));
    $statements = [];
    foreach (array_map('trim', $parts) as $statement) {
        if (preg_match('/\A@([a-z]+) /', $statement, $m)) {
            if ($m[1] !== $driver) {
                continue;
            }
            $statement = substr($statement, strlen($m[0]));
        }
        if ($statement !== '') {
            $statements[] = $statement;
        }
    }
    return $statements;
}

// Which server instance answered (serve.sh names it by its address), so
// that rows from several servers sharing one database can be told apart.
function server_instance(): string
{
    $name = getenv('VMC_INSTANCE');
    return substr(is_string($name) && $name !== '' ? $name : php_uname('n'), 0, 100);
}

// Firmware requests are kept in batches: each request appends its row to a
// spool file in the workers' folder (VMC_SPOOL), and the request that finds
// SPOOL_ROWS_BYTES there, or SPOOL_WAIT_S gone since the last batch, moves
// the spool aside and inserts it in one transaction. One insert a reply
// costs a fifth of what nginx takes to send it; a batch, almost nothing.
// vendor.php takes the batch before it reads, so the page is never behind.
// A batch the database did not take stays, and the spool is not moved aside
// again until it has gone in: while the database is away the spool grows,
// up to SPOOL_MAX_BYTES; beyond that a request's row is not kept.
const SPOOL = 'requests.spool';
// About 200 rows.
const SPOOL_ROWS_BYTES = 40000;
const SPOOL_WAIT_S = 1;
// About 150,000 requests' rows: a database away for an hour at 40 requests a
// second, in 32 MB of the workers' folder.
const SPOOL_MAX_BYTES = 32 * 1024 * 1024;
// A full spool is logged once in this many seconds, not once a request.
const SPOOL_FULL_LOG_S = 60;
const REQUEST_COLUMNS = ['at', 'vmc', 'prefix', 'ver', 'status', 'instance', 'rollout'];
// Raw request rows are kept this many days; their counts per day, version
// and status (request_days) and each VMC's last firmware (vmcs) stay.
const REQUEST_KEEP_DAYS = 30;
// Rows one INSERT statement of a batch carries: 7 values each, well within
// both databases' bound on a statement's parameters (SQLite's 32766).
const INSERT_CHUNK_ROWS = 100;
// The most old rows one batch drops: a statement well within the update
// path's bound, however many wait (some 80 million a day at one batch a second).
const PRUNE_ROWS = 1000;

// Inserts request rows (REQUEST_COLUMNS), with what the page and the rollouts
// read of them: the day's counts, each VMC's last firmware served, and which
// VMCs a rollout served. One transaction.
function insert_requests(PDO $db, array $rows): void
{
    $days = [];
    $last = [];
    foreach ($rows as $row) {
        [$at, $vmc, , $ver, $status] = $row;
        $key = json_encode([substr($at, 0, 10), (string) $ver, (int) $status]);
        $days[$key] = ($days[$key] ?? 0) + 1;
        if ((int) $status === 200 && (!isset($last[$vmc]) || strcmp($at, $last[$vmc][0]) >= 0)) {
            $last[$vmc] = $row;
        }
    }
    $db->beginTransaction();
    try {
        insert_rows($db, 'INSERT INTO requests (' . implode(', ', REQUEST_COLUMNS) . ')',
                    count(REQUEST_COLUMNS), $rows, '');
        $counts = [];
        foreach ($days as $key => $n) {
            $counts[] = array_merge(json_decode($key), [$n]);
        }
        insert_rows($db, 'INSERT INTO request_days (day, ver, status, requests)', 4, $counts,
                    ' ON CONFLICT (day, ver, status)'
                    . ' DO UPDATE SET requests = request_days.requests + excluded.requests');
        $seen = [];
        foreach ($last as $vmc => $row) {
            $seen[] = [$vmc, $row[0], $row[3], $row[0]];
        }
        // One row per VMC ($last), so no statement meets a VMC twice.
        insert_rows($db, 'INSERT INTO vmcs (vmc, heard_at, served, served_at)', 4, $seen,
            ' ON CONFLICT (vmc) DO UPDATE SET'
            . ' served = CASE WHEN vmcs.served_at IS NULL OR excluded.served_at >= vmcs.served_at'
            . ' THEN excluded.served ELSE vmcs.served END,'
            . ' served_at = CASE WHEN vmcs.served_at IS NULL OR excluded.served_at >= vmcs.served_at'
            . ' THEN excluded.served_at ELSE vmcs.served_at END,'
            . ' heard_at = CASE WHEN excluded.heard_at > vmcs.heard_at THEN excluded.heard_at'
            . ' ELSE vmcs.heard_at END');
        foreach ($last as $vmc => $row) {
            if ($row[6] !== null) {
                keep_rollout_served($db, $row[6], $vmc, $row[0]);
            }
        }
        $db->commit();
    } catch (Throwable $e) {
        $db->rollBack();
        throw $e;
    }
}

// Inserts $rows ($columns values each) with "$head VALUES (...), (...)$tail",
// INSERT_CHUNK_ROWS rows a statement: one round trip for a chunk, not one a
// row (a batch of a busy second is some 200 rows).
function insert_rows(PDO $db, string $head, int $columns, array $rows, string $tail): void
{
    $one = '(' . implode(', ', array_fill(0, $columns, '?')) . ')';
    $statements = [];
    foreach (array_chunk($rows, INSERT_CHUNK_ROWS) as $chunk) {
        $n = count($chunk);
        $statements[$n] ??= $db->prepare($head . ' VALUES '
                                         . implode(', ', array_fill(0, $n, $one)) . $tail);
        $statements[$n]->execute(array_merge(...array_map('array_values', $chunk)));
    }
}

// Notes that a rollout served its candidate to a VMC (the first time counts).
function keep_rollout_served(PDO $db, string $rollout, string $vmc, string $at): void
{
    $db->prepare('INSERT INTO rollout_served (rollout, vmc, at) VALUES (?, ?, ?)'
                 . ' ON CONFLICT (rollout, vmc) DO NOTHING')->execute([$rollout, $vmc, $at]);
}

// Drops raw request rows older than REQUEST_KEEP_DAYS, PRUNE_ROWS at most.
function prune_requests(PDO $db): void
{
    $cutoff = gmdate('Y-m-d\TH:i:s.000\Z', time() - REQUEST_KEEP_DAYS * 86400);
    $nth = $db->prepare('SELECT at FROM requests WHERE at < ? ORDER BY at LIMIT 1 OFFSET '
                        . (PRUNE_ROWS - 1));
    $nth->execute([$cutoff]);
    $row = $nth->fetch();
    $db->prepare('DELETE FROM requests WHERE at < ?')->execute([$row ? $row['at'] : $cutoff]);
}

// Keeps one request's row: in the spool when there is one, else at once.
function keep_request(array $row): void
{
    $folder = getenv('VMC_SPOOL');
    if (!is_string($folder) || $folder === '') {
        insert_requests(db(), [$row]);
        return;
    }
    $path = $folder . '/' . SPOOL;
    $line = json_encode($row, JSON_THROW_ON_ERROR) . "\n";
    for (;;) {
        // No folder (or none to write in): the row goes in at once.
        $f = @fopen($path, 'a');
        if ($f === false) {
            insert_requests(db(), [$row]);
            return;
        }
        flock($f, LOCK_EX);
        // A batch may have moved the file aside while this one waited for it.
        clearstatcache();
        $now = @stat($path);
        $held = fstat($f);
        if ($now !== false && $now['ino'] === $held['ino']) {
            break;
        }
        fclose($f);
    }
    $size = $held['size'];
    if ($size + strlen($line) > SPOOL_MAX_BYTES) {
        fclose($f);
        $full = @filemtime($path . '.full');
        if ($full === false || time() - $full >= SPOOL_FULL_LOG_S) {
            @touch($path . '.full');
            error_log('update.php: the spool is full (' . SPOOL_MAX_BYTES . ' bytes, the'
                      . ' database takes no batch): requests are not kept');
        }
    } else {
        fwrite($f, $line);
        $size += strlen($line);
        fclose($f);
    }
    // A full batch goes at once, unless the last try failed: then once a
    // SPOOL_WAIT_S, not at every request.
    $last = @filemtime($path . '.taken');
    if ($last === false || time() - $last >= SPOOL_WAIT_S
        || ($size >= SPOOL_ROWS_BYTES && !file_exists($path . '.behind'))) {
        try {
            take_spool();
        } catch (Throwable $e) {
            error_log('update.php: the batch waits for the database: ' . $e->getMessage());
        }
    }
}

// Inserts the batches waiting beside the spool (moved aside earlier), each
// whole or not at all; one that another worker is taking is waited for (its
// statements are bounded as these are). Throws when the database does not
// take one: it stays for the next try.
function insert_batches(string $path): void
{
    foreach (glob($path . '.[0-9a-f]*') ?: [] as $batch) {
        $b = @fopen($batch, 'r');
        if ($b === false) {
            continue;  // taken meanwhile
        }
        flock($b, LOCK_EX);
        try {
            if (is_file($batch)) {
                $rows = [];
                while (($line = fgets($b)) !== false) {
                    $row = json_decode($line, false);
                    if (is_array($row) && count($row) === count(REQUEST_COLUMNS)) {
                        $rows[] = $row;
                    }
                }
                $started = microtime(true);
                insert_requests(db(), $rows);
                unlink($batch);
                database_took('batch', microtime(true) - $started);
            }
        } finally {
            fclose($b);
        }
    }
}

// Inserts the spooled rows, after any batch that an earlier try left behind;
// then drops what is past its keeping.
function take_spool(): void
{
    $folder = getenv('VMC_SPOOL');
    if (!is_string($folder) || $folder === '' || !is_dir($folder)) {
        return;
    }
    $path = $folder . '/' . SPOOL;
    @touch($path . '.taken');
    try {
        // While a batch stays, the spool stays where it is: one batch waits
        // at most, however long the database is away.
        insert_batches($path);
        $f = @fopen($path, 'r');
        if ($f !== false) {
            flock($f, LOCK_EX);
            clearstatcache();
            $now = @stat($path);
            if ($now !== false && $now['ino'] === fstat($f)['ino'] && $now['size'] > 0) {
                @rename($path, $path . '.' . bin2hex(random_bytes(8)));
            }
            fclose($f);
        }
        insert_batches($path);
    } catch (Throwable $e) {
        @touch($path . '.behind');  // until a try goes through
        database_error();
        throw $e;
    }
    @unlink($path . '.behind');
    try {
        prune_requests(db());
    } catch (PDOException $e) {
        database_error();
        error_log('old request rows not dropped, the next batch tries again: '
                  . $e->getMessage());
    }
}

// Whether the last try of a batch failed (the database is away or locked).
function spool_behind(): bool
{
    $folder = getenv('VMC_SPOOL');
    return is_string($folder) && $folder !== '' && file_exists($folder . '/' . SPOOL . '.behind');
}

// How many VMCs reported a run of a rollout's candidate (its image text's
// MD5) with one of the outcomes: only VMCs the rollout served the candidate
// to, and only reports the server received after it did. Others may add
// failures of that firmware to the record, never to this count; nor do the
// runs of an earlier rollout of the same firmware.
function rollout_vmcs(PDO $db, string $rollout, string $sum, array $outcomes): int
{
    $marks = implode(', ', array_fill(0, count($outcomes), '?'));
    $count = $db->prepare('SELECT COUNT(DISTINCT p.vmc) AS n FROM rollout_served s'
                          . ' JOIN reports p ON p.vmc = s.vmc'
                          . ' WHERE s.rollout = ? AND p.fw_sum = ? AND p.received_at >= s.at'
                          . " AND p.outcome IN ($marks)");
    $count->execute(array_merge([$rollout, $sum], $outcomes));
    return (int) $count->fetch()['n'];
}

// Rows of a query, in the order asked.
function rows(PDO $db, string $sql, array $params = []): array
{
    $statement = $db->prepare($sql);
    $statement->execute($params);
    return $statement->fetchAll();
}

// Each rollout of the catalogue (of a family, with $prefix) with what the
// database counts of it: the VMCs it served, those that reported it updated
// or failed, and its state (halted by itself, with when and why): the
// vendor's page and the API show the same figures.
function rollout_rows(PDO $db, string $catalogue, string $prefix): array
{
    $shown = [];
    foreach (catalogue_rollouts($catalogue) as $r) {
        if ($prefix !== '' && strncmp($r['prefix'], $prefix, strlen($prefix)) !== 0
            && strncmp($prefix, $r['prefix'], strlen($r['prefix'])) !== 0) {
            continue;
        }
        $image = preg_match('/\A[A-Za-z0-9][A-Za-z0-9._-]*\z/', $r['file'])
                 ? catalogue_file($catalogue, $r['file']) : null;
        $sum = $image === null ? '' : md5(strtoupper(bin2hex($image)));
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
                    'threshold' => $r['halt_failures'] . ' and ' . $r['halt_share'] . '%',
                    'served' => (int) rows($db, 'SELECT COUNT(*) AS n FROM rollout_served'
                                                . ' WHERE rollout = ?', [$r['rollout']])[0]['n'],
                    'halt_failures' => $r['halt_failures'], 'halt_share' => $r['halt_share']];
    }
    return $shown;
}

// Now, as the records write their times: UTC to the millisecond.
// (gmdate: a DateTime would read the zone's file at every request.)
function utc_now(): string
{
    [$seconds, $fraction] = explode('.', sprintf('%.6F', microtime(true)));
    return gmdate('Y-m-d\TH:i:s', (int) $seconds) . '.' . substr($fraction, 0, 3) . 'Z';
}

// --- what the scripts count for the metrics (metrics.php) ------------------------------

// The counts, in the workers' folder (VMC_SPOOL): written under a lock, by a
// report, a batch of requests, a page, or an error; never by an update reply.
const METRICS_COUNTS = 'metrics.json';
// The database's work times' buckets (seconds): a batch or a report takes a
// few milliseconds; the bounds (WAIT_*_MS) end the slowest.
const DATABASE_BUCKETS = [0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1.0, 2.5, 5.0, 10.0];

// The counts' file, changed by $change (it gets the counts and returns them).
function metrics_change(callable $change): void
{
    $folder = getenv('VMC_SPOOL');
    if (!is_string($folder) || $folder === '' || !is_dir($folder)) {
        return;
    }
    $f = @fopen($folder . '/' . METRICS_COUNTS, 'c+');
    if ($f === false) {
        return;
    }
    flock($f, LOCK_EX);
    $counts = json_decode((string) stream_get_contents($f), true);
    $counts = $change(is_array($counts) ? $counts : []);
    ftruncate($f, 0);
    rewind($f);
    fwrite($f, json_encode($counts));
    fclose($f);
}

function metrics_counts(): array
{
    $folder = getenv('VMC_SPOOL');
    $text = is_string($folder) && $folder !== ''
            ? @file_get_contents($folder . '/' . METRICS_COUNTS) : false;
    $counts = $text === false ? null : json_decode($text, true);
    return is_array($counts) ? $counts : [];
}

// A statement or connection that failed, met by $script (by default the
// script that runs: update, report, vendor, metrics).
function database_error(?string $script = null): void
{
    $script ??= basename((string) ($_SERVER['SCRIPT_NAME'] ?? 'other'), '.php');
    metrics_change(function (array $c) use ($script) {
        $c['errors'][$script] = ($c['errors'][$script] ?? 0) + 1;
        return $c;
    });
}

// How long a piece of database work took ($work: batch, report, page), and
// with $report the run's outcome that a report stored.
function database_took(string $work, float $seconds, ?string $report = null): void
{
    metrics_change(function (array $c) use ($work, $seconds, $report) {
        $h = $c['waits'][$work] ?? ['buckets' => array_fill(0, count(DATABASE_BUCKETS), 0),
                                    'sum' => 0.0, 'count' => 0];
        foreach (DATABASE_BUCKETS as $i => $le) {
            if ($seconds <= $le) {
                $h['buckets'][$i]++;
            }
        }
        $h['sum'] += $seconds;
        $h['count']++;
        $c['waits'][$work] = $h;
        if ($report !== null) {
            $c['reports'][$report] = ($c['reports'][$report] ?? 0) + 1;
        }
        return $c;
    });
}
