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
const SCHEMA_VERSION = 2;
// How long a writer waits for SQLite's lock (seconds) before it gives up.
const SQLITE_BUSY_S = 5;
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
            PDO::ATTR_TIMEOUT => SQLITE_BUSY_S,
            PDO::ATTR_DEFAULT_FETCH_MODE => PDO::FETCH_ASSOC,
            PDO::ATTR_PERSISTENT => $persistent,
        ]);
        if ($driver === 'sqlite') {
            $db->exec('PRAGMA busy_timeout = ' . (SQLITE_BUSY_S * 1000));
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

// The database the scripts work on, at SCHEMA_VERSION; DatabaseError when
// there is none, or when it is at another version (a migration not run, or a
// newer one than these scripts know).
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
    $version = db_version($conn);
    if ($version !== SCHEMA_VERSION) {
        throw new DatabaseError("database: schema version $version, these scripts need "
                                . SCHEMA_VERSION . ' (run migrate.php)');
    }
    return $db = $conn;
}

// Runs the migrations from the database's version up to SCHEMA_VERSION, each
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
        foreach ($files as $file) {
            $version = (int) basename($file);
            if ($version <= $current || $version > SCHEMA_VERSION) {
                continue;
            }
            foreach (sql_statements((string) file_get_contents($file)) as $statement) {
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

// A migration file's statements: separated by a ';' at a line's end; lines
// beginning with "--" are comments.
function sql_statements(string $text): array
{
    $lines = array_filter(explode("\n", $text), fn($l) => !str_starts_with(ltrim($l), '--'));
    $parts = preg_split('/;\s*$/m', implode("\n", $lines));
    return array_values(array_filter(array_map('trim', $parts), fn($s) => $s !== ''));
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
const SPOOL = 'requests.spool';
// About 200 rows.
const SPOOL_ROWS_BYTES = 40000;
const SPOOL_WAIT_S = 1;
const REQUEST_COLUMNS = ['at', 'vmc', 'prefix', 'ver', 'status', 'instance', 'rollout'];

function insert_requests(PDO $db, array $rows): void
{
    $insert = $db->prepare('INSERT INTO requests (' . implode(', ', REQUEST_COLUMNS) . ') VALUES ('
                           . implode(', ', array_fill(0, count(REQUEST_COLUMNS), '?')) . ')');
    $db->beginTransaction();
    try {
        foreach ($rows as $row) {
            $insert->execute($row);
        }
        $db->commit();
    } catch (Throwable $e) {
        $db->rollBack();
        throw $e;
    }
}

// Keeps one request's row: in the spool when there is one, else at once.
function keep_request(array $row): void
{
    $folder = getenv('VMC_SPOOL');
    if (!is_string($folder) || $folder === '' || !is_dir($folder)) {
        insert_requests(db(), [$row]);
        return;
    }
    $path = $folder . '/' . SPOOL;
    $line = json_encode($row, JSON_THROW_ON_ERROR) . "\n";
    for (;;) {
        $f = fopen($path, 'a');
        if ($f === false) {
            insert_requests(db(), [$row]);
            return;
        }
        flock($f, LOCK_EX);
        // A batch may have moved the file aside while this one waited for it.
        clearstatcache();
        $now = @stat($path);
        if ($now !== false && $now['ino'] === fstat($f)['ino']) {
            break;
        }
        fclose($f);
    }
    fwrite($f, $line);
    $size = fstat($f)['size'];
    fclose($f);
    $last = @filemtime($path . '.taken');
    if ($size >= SPOOL_ROWS_BYTES || $last === false || time() - $last >= SPOOL_WAIT_S) {
        take_spool();
    }
}

// Inserts the spooled rows (and any batch that an earlier try left behind).
function take_spool(): void
{
    $folder = getenv('VMC_SPOOL');
    if (!is_string($folder) || $folder === '' || !is_dir($folder)) {
        return;
    }
    $path = $folder . '/' . SPOOL;
    @touch($path . '.taken');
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
    foreach (glob($path . '.[0-9a-f]*') ?: [] as $batch) {
        $b = @fopen($batch, 'r');
        if ($b === false || !flock($b, LOCK_EX | LOCK_NB)) {
            continue;  // another worker is taking it
        }
        if (is_file($batch)) {
            $rows = [];
            while (($line = fgets($b)) !== false) {
                $row = json_decode($line, false);
                if (is_array($row) && count($row) === count(REQUEST_COLUMNS)) {
                    $rows[] = $row;
                }
            }
            insert_requests(db(), $rows);  // on failure the batch stays for the next try
            unlink($batch);
        }
        fclose($b);
    }
}

// Now, as the records write their times: UTC to the millisecond.
function utc_now(): string
{
    $now = DateTimeImmutable::createFromFormat('U.u', sprintf('%.6F', microtime(true)));
    return $now->format('Y-m-d\TH:i:s.v\Z');
}
