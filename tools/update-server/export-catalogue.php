<?php
// The catalogue in the database (VMC_DATABASE) written out as a catalogue
// folder, byte for byte the folder it was imported from:
//
//   php export-catalogue.php FOLDER      (FOLDER empty; prints the version)
//   php export-catalogue.php --version   (prints the version alone)
//
// publish --database exports to a private folder, changes it there with its
// folder's logic and imports it back (import-catalogue.php --expect VERSION).
// Exit status: 0 done, 1 no catalogue or no database, 2 usage.

if (PHP_SAPI !== 'cli') {
    exit;
}
require_once __DIR__ . '/firmware.php';
require_once __DIR__ . '/catalogue_cli.php';

$folder = $argv[1] ?? null;
if ($folder === null || isset($argv[2]) || ($folder !== '--version' && !is_dir($folder))) {
    fwrite(STDERR, "usage: php export-catalogue.php FOLDER|--version (FOLDER an empty folder)\n");
    exit(2);
}
try {
    $db = catalogue_cli_database();
    if (catalogue_db_driver($db) === 'sqlite') {
        $db->exec('BEGIN');  // one snapshot for the version and its files
    } else {
        $db->exec('START TRANSACTION ISOLATION LEVEL REPEATABLE READ READ ONLY');
    }
    $version = catalogue_db_current($db);
    if ($folder === '--version') {
        echo $version, "\n";
        exit(0);
    }
    if ($version === 0) {
        throw new DatabaseError('no catalogue in the database (import one first)');
    }
    if (array_diff(scandir($folder) ?: ['?'], ['.', '..'])) {
        fwrite(STDERR, "export-catalogue: $folder is not empty\n");
        exit(2);
    }
    foreach (catalogue_db_files($db, $version) as $name => $bytes) {
        if (!preg_match(CATALOGUE_NAME, $name)
            || @file_put_contents($folder . '/' . $name, $bytes) !== strlen($bytes)) {
            throw new DatabaseError("cannot write $name into $folder");
        }
    }
    echo $version, "\n";
} catch (Throwable $e) {
    fwrite(STDERR, 'export-catalogue: ' . $e->getMessage() . "\n");
    exit(1);
}
