<?php
// A catalogue folder taken into the database (VMC_DATABASE) as its next
// catalogue version, in one transaction: every server on the database
// serves it from its next request after this script has returned (it waits
// CATALOGUE_SETTLE_MS after its commit, the time a server serves a version
// it read without asking again).
//
//   php import-catalogue.php FOLDER [--expect VERSION]
//
// Each regular file of FOLDER is a catalogue file (names as the server takes
// them; names beginning with a dot, publish's lock and temporary files, are
// no part of it); the files that changed are kept as rows of the new
// version, and a file the folder no longer holds is removed at it. With
// --expect (publish --database, which exported VERSION), the import is
// refused when the catalogue is no longer at VERSION: another publish went
// in since, and this one would undo it. Prints the version the database
// holds after it. Exit status: 0 done (or nothing changed), 1 refused or
// failed (nothing written), 2 usage, 3 refused: the catalogue moved past
// VERSION (nothing written).

if (PHP_SAPI !== 'cli') {
    exit;
}
require_once __DIR__ . '/firmware.php';
require_once __DIR__ . '/catalogue_cli.php';

class ImportRefused extends Exception
{
}

// Refused because another publish went in since the export (exit status 3:
// publish tells it from a refusal of the folder).
final class CatalogueMoved extends ImportRefused
{
}

// The catalogue files of a folder, by name; ImportRefused for anything that
// is not one.
function folder_files(string $folder): array
{
    $names = @scandir($folder);
    if ($names === false) {
        throw new ImportRefused("cannot read the folder $folder");
    }
    $files = [];
    foreach ($names as $name) {
        if ($name[0] === '.') {
            continue;
        }
        $path = $folder . '/' . $name;
        $st = @lstat($path);
        if (!preg_match(CATALOGUE_NAME, $name) || strlen($name) > MAX_CATALOGUE_NAME) {
            throw new ImportRefused("$name: not a catalogue file's name");
        }
        if ($st === false || ($st['mode'] & 0170000) !== 0100000) {
            throw new ImportRefused("$name: not a regular file");
        }
        if ($st['size'] > MAX_CATALOGUE_FILE_BYTES) {
            throw new ImportRefused("$name: larger than " . MAX_CATALOGUE_FILE_BYTES . ' bytes');
        }
        $bytes = @file_get_contents($path, false, null, 0, MAX_CATALOGUE_FILE_BYTES + 1);
        if ($bytes === false || strlen($bytes) > MAX_CATALOGUE_FILE_BYTES) {
            throw new ImportRefused("$name: cannot read it whole");
        }
        $files[$name] = $bytes;
    }
    if (!isset($files['index'])) {
        throw new ImportRefused("no index in $folder");
    }
    return $files;
}

// Writes the folder's files as the next version; returns it (the version as
// it was when nothing changed).
function import_catalogue(PDO $db, array $files, ?int $expect): int
{
    $driver = catalogue_db_driver($db);
    // SQLite: the write lock at once; PostgreSQL: the version's row, so that
    // two imports take turns and the second sees the first's version.
    $driver === 'sqlite' ? $db->exec('BEGIN IMMEDIATE') : $db->beginTransaction();
    try {
        $version = catalogue_db_current($db, true);
        if ($expect !== null && $version !== $expect) {
            throw new CatalogueMoved("the catalogue changed since (version $expect, now $version:"
                                    . ' another publish went in); nothing written');
        }
        settle_after_last_import($db);
        $next = $version + 1;
        $now = catalogue_db_files($db, $version);
        $insert = $db->prepare('INSERT INTO catalogue_files (name, version, bytes) VALUES (?, ?, ?)');
        $changed = 0;
        foreach ($files as $name => $bytes) {
            if (($now[$name] ?? null) !== $bytes) {
                $insert->bindValue(1, (string) $name);
                $insert->bindValue(2, $next, PDO::PARAM_INT);
                $insert->bindValue(3, $bytes, PDO::PARAM_LOB);
                $insert->execute();
                $changed++;
            }
        }
        foreach (array_diff_key($now, $files) as $name => $_) {
            $insert->bindValue(1, (string) $name);
            $insert->bindValue(2, $next, PDO::PARAM_INT);
            $insert->bindValue(3, null, PDO::PARAM_NULL);
            $insert->execute();
            $changed++;
        }
        if ($changed === 0) {
            $driver === 'sqlite' ? $db->exec('ROLLBACK') : $db->rollBack();
            return $version;
        }
        $moved = $db->prepare('UPDATE catalogue_version SET version = ?, changed_at = '
                              . DB_CLOCK[$driver]['now'] . ' WHERE id = 1 AND version = ?');
        $moved->execute([$next, $version]);
        if ($moved->rowCount() !== 1) {
            throw new CatalogueMoved('the catalogue changed during the import; nothing written');
        }
        // Rows that no server reading this version or the one before needs.
        $db->prepare('DELETE FROM catalogue_files WHERE EXISTS (SELECT 1 FROM catalogue_files n'
                     . ' WHERE n.name = catalogue_files.name'
                     . ' AND n.version > catalogue_files.version AND n.version <= ?)')
            ->execute([$version]);
        $db->prepare('DELETE FROM catalogue_files WHERE bytes IS NULL AND version <= ?')
            ->execute([$version]);
        $driver === 'sqlite' ? $db->exec('COMMIT') : $db->commit();
    } catch (Throwable $e) {
        $driver === 'sqlite' ? $db->exec('ROLLBACK') : $db->rollBack();
        throw $e;
    }
    // Until now a server may serve the version it read before the commit.
    usleep(CATALOGUE_SETTLE_MS * 1000);
    return $next;
}

// The database's clock, the one all imports share (the machines that
// publish may not agree on the time): now as changed_at keeps it, and the
// milliseconds since the version's change.
const DB_CLOCK = [
    'pgsql' => [
        'now' => "to_char(clock_timestamp() AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"')",
        'age_ms' => "EXTRACT(EPOCH FROM clock_timestamp() - CAST(changed_at AS timestamptz)) * 1000",
    ],
    'sqlite' => [
        'now' => "strftime('%Y-%m-%dT%H:%M:%fZ', 'now')",
        'age_ms' => "(julianday('now') - julianday(changed_at)) * 86400000",
    ],
];

// Waits, holding the catalogue's lock, until the version before is
// CATALOGUE_SETTLE_MS old: a server may serve it that long after its commit,
// so its rows stay until then (the import drops the rows of the version
// before it), and a second publish right after the first waits for it.
function settle_after_last_import(PDO $db): void
{
    $row = $db->query('SELECT CASE WHEN changed_at = \'\' THEN NULL ELSE '
                      . DB_CLOCK[catalogue_db_driver($db)]['age_ms']
                      . ' END AS age FROM catalogue_version WHERE id = 1')->fetch();
    $age = $row === false || $row['age'] === null ? null : (float) $row['age'];
    if ($age !== null && $age >= 0 && $age < CATALOGUE_SETTLE_MS) {
        usleep((int) ((CATALOGUE_SETTLE_MS - $age) * 1000));
    }
}

$folder = $argv[1] ?? null;
$expect = null;
if (($argv[2] ?? null) === '--expect' && isset($argv[3]) && ctype_digit($argv[3])
    && !isset($argv[4])) {
    $expect = (int) $argv[3];
} elseif (isset($argv[2])) {
    $folder = null;
}
if ($folder === null || !is_dir($folder)) {
    fwrite(STDERR, "usage: php import-catalogue.php FOLDER [--expect VERSION]\n");
    exit(2);
}
try {
    $files = folder_files($folder);
    echo import_catalogue(catalogue_cli_database(), $files, $expect), "\n";
} catch (Throwable $e) {
    fwrite(STDERR, 'import-catalogue: ' . ($e instanceof ImportRefused ? 'refused: ' : '')
                   . $e->getMessage() . "\n");
    exit($e instanceof CatalogueMoved ? 3 : 1);
}
