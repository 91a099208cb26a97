<?php
// Where the catalogue's files come from: a folder (the default), or the
// server's database, which several servers share (migrations/004). The
// server's readers (firmware.php) ask for a file's bytes by its name here and
// never look further, so both hold the same files and give the same replies.
//
// The FastCGI parameter VMC_CATALOGUE names the folder, or is "database" for
// the catalogue in the database of VMC_DATABASE.

require_once __DIR__ . '/db.php';

// VMC_CATALOGUE's value for the catalogue in the database.
const CATALOGUE_IN_DATABASE = 'database';
// A catalogue file's name: a plain name inside the folder (no path, no
// leading dot: publish's lock and temporary files are no part of it).
const CATALOGUE_NAME = '/\A[A-Za-z0-9][A-Za-z0-9._-]*\z/';
// The longest name the database keeps.
const MAX_CATALOGUE_NAME = 200;
// The largest catalogue file an import takes (an image is at most 200000
// bytes; an index of many thousand entries fits easily).
const MAX_CATALOGUE_FILE_BYTES = 16 * 1024 * 1024;
// In the reply cache, beside the replies: a file of the database's catalogue
// as this server read it (or a mark that it has none), and the version last
// read, served while the database does not answer.
const CACHED_FILE = 'file-';
const CACHED_NONE = 'none-';
const CACHED_VERSION = 'database-version';
// A reply cache folder of an earlier catalogue version is marked so, and
// dropped this many seconds later at the earliest.
const CACHE_DROP_MARK = '.dropped';
const CACHE_DROP_S = 10;
// The catalogue version's statement as each kept PostgreSQL connection holds
// it prepared (its number changes with its text: a worker's connection keeps
// what an earlier start prepared only as long as that worker lives).
const VERSION_STATEMENT = 'vmc_catalogue_version_2';
// PostgreSQL's SQLSTATE for a prepared statement the connection lacks.
const NO_SUCH_STATEMENT = '26000';

// The catalogue named by VMC_CATALOGUE: its folder, or CATALOGUE_IN_DATABASE.
function catalogue_source(): string
{
    $catalogue = $_SERVER['VMC_CATALOGUE'] ?? '';
    if ($catalogue === CATALOGUE_IN_DATABASE) {
        return $catalogue;
    }
    if ($catalogue === '' || !is_dir($catalogue)) {
        fail(500, 'no catalogue');
    }
    return $catalogue;
}

function catalogue_in_database(string $catalogue): bool
{
    return $catalogue === CATALOGUE_IN_DATABASE;
}

// The catalogue's version as one text, for the reply cache's folder: the
// database's version number (catalogue_db_version), or for a folder the state
// of its index and rollouts files, which publish replaces at each change.
// Taken once a request: its memos and its reply's folder name one version.
function catalogue_generation(string $catalogue): string
{
    static $taken = [];
    if (isset($taken[$catalogue])) {
        return $taken[$catalogue];
    }
    if (!catalogue_in_database($catalogue)) {
        clearstatcache();
        return $taken[$catalogue] = substr(hash('sha256', file_state($catalogue . '/index') . '|'
                                                          . file_state($catalogue . '/rollouts')
                                                          . '|' . $catalogue), 0, 32);
    }
    return $taken[$catalogue] = substr(hash('sha256', 'database|' . getenv('VMC_DATABASE') . '|'
                                                      . catalogue_db_version()), 0, 32);
}

// The bytes of a catalogue file, null when the catalogue has no such file.
function catalogue_file(string $catalogue, string $name): ?string
{
    if (!preg_match(CATALOGUE_NAME, $name)) {
        return null;
    }
    if (!catalogue_in_database($catalogue)) {
        $path = $catalogue . '/' . $name;
        if (!is_file($path)) {
            return null;
        }
        $bytes = @file_get_contents($path);
        if ($bytes === false) {
            fail(500, 'catalogue file unreadable');
        }
        return $bytes;
    }
    // Read once per version: each file is kept in the reply cache's folder of
    // this version, and a small one in the workers' shared memory too, so a
    // request usually reads no file and asks the database nothing.
    $memo = shared_memo($catalogue, 'file:' . $name);
    if (is_array($memo)) {
        return $memo[0];
    }
    $folder = reply_cache_folder($catalogue);
    if ($folder !== null) {
        $bytes = @file_get_contents($folder . '/' . CACHED_FILE . $name);
        if ($bytes !== false) {
            return keep_memo($catalogue, 'file:' . $name, $bytes);
        }
        if (file_exists($folder . '/' . CACHED_NONE . $name)) {
            return keep_memo($catalogue, 'file:' . $name, null);
        }
    }
    try {
        $bytes = catalogue_db_file(db(), catalogue_db_version(), $name);
    } catch (Throwable $e) {
        database_error();
        error_log('catalogue: ' . $name . ' not read from the database: ' . $e->getMessage());
        fail(500, 'catalogue database unreadable');
    }
    if ($folder !== null
        && keep_whole($folder, ($bytes === null ? CACHED_NONE : CACHED_FILE) . $name, $bytes ?? '')) {
        keep_memo($catalogue, 'file:' . $name, $bytes);
    }
    return $bytes;
}

// --- what the workers share of the catalogue as it is now (APCu) -----------------------

// A memo lives this long (seconds) unless its catalogue version goes first:
// a key names the version, so an old version's memos are never read again.
const MEMO_TTL_S = 300;
// The largest catalogue file kept in shared memory (the index, the rollouts,
// keys and signatures; an image is read only to build a cached reply).
const MEMO_FILE_BYTES = 65536;

// What a worker kept under $what for the catalogue as it is now, in an
// array (its value first), or null when nothing is kept.
function shared_memo(string $catalogue, string $what): ?array
{
    if (!shared_memory()) {
        return null;
    }
    $kept = apcu_fetch(memo_key($catalogue, $what));
    return is_array($kept) ? $kept : null;
}

// Keeps $value under $what (a file only up to MEMO_FILE_BYTES); returns it.
function keep_memo(string $catalogue, string $what, mixed $value): mixed
{
    if (shared_memory() && (!is_string($value) || strlen($value) <= MEMO_FILE_BYTES)) {
        apcu_store(memo_key($catalogue, $what), [$value], MEMO_TTL_S);
    }
    return $value;
}

function memo_key(string $catalogue, string $what): string
{
    return 'vmc-catalogue:' . catalogue_generation($catalogue) . ':' . $what;
}

// What a cached reply's name covers of a file: its state on the disk; in
// the database the catalogue's version covers every file already.
function catalogue_file_tag(string $catalogue, string $name): string
{
    return catalogue_in_database($catalogue) ? '' : file_state($catalogue . '/' . $name);
}

function file_state(string $path): string
{
    $st = @stat($path);
    return $st === false ? '-' : $st['ino'] . '.' . $st['size'] . '.' . $st['mtime'] . '.'
                                  . $st['ctime'];
}

// A file written whole or not at all (a temporary file, then a rename);
// false when it could not be.
function keep_whole(string $folder, string $name, string $bytes): bool
{
    $temp = @tempnam($folder, '.keep.');
    if ($temp === false || @file_put_contents($temp, $bytes) !== strlen($bytes)
        || !@chmod($temp, 0644) || !@rename($temp, $folder . '/' . $name)) {
        if ($temp !== false) {
            @unlink($temp);
        }
        return false;
    }
    return true;
}

// How long a catalogue version read from the database is served without
// asking the database again: the workers of one server share what one of
// them read (APCu), and an import waits this long (and CATALOGUE_SETTLE_MS
// in all) after its commit before it returns, so whatever a server serves
// after a publish has returned was read after its commit. One worker asks
// again after CATALOGUE_REFRESH_NS, while the others serve what it read:
// the database answers a few statements a second instead of one a request.
const CATALOGUE_TRUST_NS = 500_000_000;
const CATALOGUE_REFRESH_NS = 100_000_000;
// The import's wait: the trust and a margin for two machines' clocks, which
// measure it apart (each only a span on its own clock).
const CATALOGUE_SETTLE_MS = 600;
// The shared memory's key for the version read (per database: two servers
// on one machine have workers of their own, but one server's pools share).
const SEEN_VERSION_KEY = 'vmc-catalogue-version:';

// The database catalogue's version, taken once a request: as the workers
// read it a moment ago, or from the database. When the database
// does not answer, the version this server read last (its files are in the
// reply cache: what was served goes on being served); with none, a 500.
function catalogue_db_version(): int
{
    static $version = null;
    if ($version !== null) {
        return $version;
    }
    $seen = seen_version();
    if ($seen !== null) {
        return $version = $seen;
    }
    // Taken before the statement: the version it reads is at least that new.
    $asked = hrtime(true);
    try {
        $version = catalogue_db_version_now();
    } catch (Throwable $e) {
        database_error();
        error_log('catalogue: no version from the database: ' . $e->getMessage());
        $cache = $_SERVER['VMC_REPLY_CACHE'] ?? '';
        $kept = $cache === '' ? false : @file_get_contents($cache . '/' . CACHED_VERSION);
        if ($kept === false || !ctype_digit($kept)) {
            fail(500, 'catalogue database unreadable');
        }
        return $version = (int) $kept;
    }
    if ($version === 0) {
        fail(500, 'no catalogue in the database');
    }
    if (shared_memory()) {
        apcu_store(seen_version_key(), [$version, $asked]);
        apcu_delete(seen_version_key() . ':asking');
    }
    return $version;
}

// The version the server's workers read less than CATALOGUE_TRUST_NS ago,
// unless this worker is the one to ask again; null when the database is to
// be asked.
function seen_version(): ?int
{
    if (!shared_memory()) {
        return null;
    }
    $seen = apcu_fetch(seen_version_key());
    if (!is_array($seen) || count($seen) !== 2 || !is_int($seen[0]) || !is_int($seen[1])) {
        return null;
    }
    $age = hrtime(true) - $seen[1];
    if ($age < 0 || $age >= CATALOGUE_TRUST_NS) {
        return null;
    }
    // One worker asks again (apcu_add: the first one only); its mark goes
    // with its answer, or by itself within a second should it fail.
    if ($age >= CATALOGUE_REFRESH_NS && apcu_add(seen_version_key() . ':asking', 1, 1)) {
        return null;
    }
    return $seen[0];
}

function seen_version_key(): string
{
    return SEEN_VERSION_KEY . hash('sha256', (string) getenv('VMC_DATABASE'));
}

// Whether the workers share memory (the APCu extension, enabled): without
// it each request asks the database.
function shared_memory(): bool
{
    static $on = null;
    return $on ??= function_exists('apcu_enabled') && apcu_enabled();
}

// The version in one statement, when a worker asks the database (each
// round trip to PostgreSQL cost a tenth of the replies a second when every
// request asked): on the worker's kept connection, without db()'s
// set-up, the same statement setting the session's waits for the ones after
// it. A plain read of a one-row table waits for no lock but one that DDL
// on it takes (a migration), and only a connection's first statement runs
// before its waits are set.
//
// On PostgreSQL the statement is prepared once on each kept connection and
// a request sends only its EXECUTE: parsing and planning it anew took about
// half of the statement's time (bench/server).
function catalogue_db_version_now(): int
{
    $dsn = getenv('VMC_DATABASE');
    if (!is_string($dsn) || $dsn === '') {
        throw new DatabaseError('database: VMC_DATABASE not set');
    }
    $conn = db_connect($dsn, true);
    if ($conn->getAttribute(PDO::ATTR_DRIVER_NAME) === 'sqlite') {
        $conn->exec('PRAGMA busy_timeout = ' . db_wait());
        return catalogue_db_current($conn);
    }
    try {
        $row = catalogue_db_version_row($conn);
    } catch (PDOException $e) {
        if ($e->getCode() !== NO_SUCH_STATEMENT) {
            throw $e;
        }
        // A connection new to this worker: the statement goes there once.
        $conn->exec('PREPARE ' . VERSION_STATEMENT . "(text) AS SELECT"
                    . " set_config('statement_timeout', \$1, false),"
                    . " set_config('lock_timeout', \$1, false),"
                    . ' (SELECT version FROM catalogue_version WHERE id = 1) AS version');
        $row = catalogue_db_version_row($conn);
    }
    if ($row === false || $row['version'] === null) {
        throw new DatabaseError('database: no catalogue version row');
    }
    return (int) $row['version'];
}

// The prepared version statement's row, this script's wait given to it.
// Sent as one plain statement: through PDO's own preparation it would cost
// two more round trips (its preparation, and its DEALLOCATE).
function catalogue_db_version_row(PDO $conn): array|false
{
    $run = $conn->prepare(sprintf("EXECUTE %s('%dms')", VERSION_STATEMENT, db_wait()),
                          [PDO::PGSQL_ATTR_DISABLE_PREPARES => true]);
    $run->execute();
    return $run->fetch(PDO::FETCH_ASSOC);
}

// The reply cache's folder for the catalogue as it is now (VMC_REPLY_CACHE,
// one folder per catalogue version), made when missing, the folders of
// earlier versions dropped; null when there is no cache or it cannot be made.
function reply_cache_folder(string $catalogue): ?string
{
    $cache = $_SERVER['VMC_REPLY_CACHE'] ?? '';
    if ($cache === '') {
        return null;
    }
    $folder = $cache . '/' . catalogue_generation($catalogue);
    if (shared_memo($catalogue, 'folder') !== null) {
        return $folder;
    }
    if (!is_dir($cache)) {
        return null;
    }
    if (!is_dir($folder)) {
        if (!@mkdir($folder, 0755) && !is_dir($folder)) {
            return null;
        }
        if (catalogue_in_database($catalogue)) {
            keep_whole($cache, CACHED_VERSION, (string) catalogue_db_version());
        }
        // The catalogue changed: what was cached for its earlier states goes,
        // but not at once: a request may have named a reply of it to nginx a
        // moment ago. A folder is marked at the first change after its own,
        // and dropped at a change CACHE_DROP_S or more after that.
        foreach (glob($cache . '/*', GLOB_ONLYDIR) ?: [] as $old) {
            if ($old === $folder) {
                continue;
            }
            $marked = @filemtime($old . '/' . CACHE_DROP_MARK);
            if ($marked === false) {
                @touch($old . '/' . CACHE_DROP_MARK);
            } elseif (time() - $marked >= CACHE_DROP_S) {
                array_map('unlink', glob($old . '/*') ?: []);
                @unlink($old . '/' . CACHE_DROP_MARK);
                @rmdir($old);
            }
        }
    }
    keep_memo($catalogue, 'folder', true);
    return $folder;
}

// --- the database's catalogue, for the server and the command-line scripts ----------

function catalogue_db_current(PDO $db, bool $lock = false): int
{
    $row = $db->query('SELECT version FROM catalogue_version WHERE id = 1'
                      . ($lock && $db->getAttribute(PDO::ATTR_DRIVER_NAME) === 'pgsql'
                         ? ' FOR UPDATE' : ''))->fetch();
    if ($row === false) {
        throw new DatabaseError('database: no catalogue version row');
    }
    return (int) $row['version'];
}

// PostgreSQL gives a bytea as a stream, SQLite a BLOB as a string.
function catalogue_db_bytes($bytes): ?string
{
    return is_resource($bytes) ? stream_get_contents($bytes) : $bytes;
}

// One file at a version: its row of the highest version up to it (no bytes:
// removed then), null when none.
function catalogue_db_file(PDO $db, int $version, string $name): ?string
{
    $file = $db->prepare('SELECT bytes FROM catalogue_files WHERE name = ? AND version <= ?'
                         . ' ORDER BY version DESC LIMIT 1');
    $file->execute([$name, $version]);
    $row = $file->fetch();
    return $row === false ? null : catalogue_db_bytes($row['bytes']);
}

// Every file at a version, by name.
function catalogue_db_files(PDO $db, int $version): array
{
    $files = $db->prepare('SELECT f.name, f.bytes FROM catalogue_files f WHERE f.version ='
                          . ' (SELECT MAX(g.version) FROM catalogue_files g'
                          . ' WHERE g.name = f.name AND g.version <= ?) ORDER BY f.name');
    $files->execute([$version]);
    $all = [];
    foreach ($files->fetchAll() as $row) {
        $bytes = catalogue_db_bytes($row['bytes']);
        if ($bytes !== null) {
            $all[$row['name']] = $bytes;
        }
    }
    return $all;
}
