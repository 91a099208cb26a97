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
// database's version number (read once a request), or for a folder the state
// of its index and rollouts files, which publish replaces at each change.
function catalogue_generation(string $catalogue): string
{
    if (!catalogue_in_database($catalogue)) {
        clearstatcache();
        return substr(hash('sha256', file_state($catalogue . '/index') . '|'
                                     . file_state($catalogue . '/rollouts') . '|' . $catalogue),
                      0, 32);
    }
    return substr(hash('sha256', 'database|' . getenv('VMC_DATABASE') . '|'
                                 . catalogue_db_version()),
                  0, 32);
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
    // this version, so a request usually asks the database its version alone.
    $folder = reply_cache_folder($catalogue);
    if ($folder !== null) {
        $bytes = @file_get_contents($folder . '/' . CACHED_FILE . $name);
        if ($bytes !== false) {
            return $bytes;
        }
        if (file_exists($folder . '/' . CACHED_NONE . $name)) {
            return null;
        }
    }
    try {
        $bytes = catalogue_db_file(db(), catalogue_db_version(), $name);
    } catch (Throwable $e) {
        database_error();
        error_log('catalogue: ' . $name . ' not read from the database: ' . $e->getMessage());
        fail(500, 'catalogue database unreadable');
    }
    if ($folder !== null) {
        keep_whole($folder, ($bytes === null ? CACHED_NONE : CACHED_FILE) . $name, $bytes ?? '');
    }
    return $bytes;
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

// The database catalogue's version, read once a request. When the database
// does not answer, the version this server read last (its files are in the
// reply cache: what was served goes on being served); with none, a 500.
function catalogue_db_version(): int
{
    static $version = null;
    if ($version !== null) {
        return $version;
    }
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
    return $version;
}

// The version in one statement, the only one of a request whose catalogue
// files are cached already (each round trip to PostgreSQL cost a tenth of
// the replies a second): on the worker's kept connection, without db()'s
// set-up, the same statement setting the session's waits for the ones after
// it. A plain read of a one-row table waits for no lock but one that DDL
// on it takes (a migration), and only a connection's first statement runs
// before its waits are set.
//
// On PostgreSQL the statement is prepared once on each kept connection and
// a request sends only its EXECUTE: parsing and planning it anew took about
// half of the statement's time (bench/server). It still reads the row at
// every request, so a publish is served from the next one on.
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
    if ($cache === '' || !is_dir($cache)) {
        return null;
    }
    $folder = $cache . '/' . catalogue_generation($catalogue);
    if (!is_dir($folder)) {
        if (!@mkdir($folder, 0755) && !is_dir($folder)) {
            return null;
        }
        if (catalogue_in_database($catalogue)) {
            keep_whole($cache, CACHED_VERSION, (string) catalogue_db_version());
        }
        // The catalogue changed: what was cached for its earlier state goes.
        foreach (glob($cache . '/*', GLOB_ONLYDIR) ?: [] as $old) {
            if ($old !== $folder) {
                array_map('unlink', glob($old . '/*') ?: []);
                @rmdir($old);
            }
        }
    }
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
