<?php
// What export-catalogue.php and import-catalogue.php share: the database of
// VMC_DATABASE (from the environment, never the command line: the data
// source name may hold a password), at the schema these scripts know.

// How long a statement of the command-line scripts waits for a lock or its
// work: a publish waits out a server's batch, not a stuck session.
const WAIT_CATALOGUE_MS = 10000;

function catalogue_cli_database(): PDO
{
    $dsn = getenv('VMC_DATABASE');
    if (!is_string($dsn) || $dsn === '') {
        throw new DatabaseError('VMC_DATABASE not set');
    }
    $db = db_connect($dsn);
    if (catalogue_db_driver($db) === 'sqlite') {
        $db->exec('PRAGMA busy_timeout = ' . WAIT_CATALOGUE_MS);
    } else {
        $db->prepare("SELECT set_config('statement_timeout', ?, false),"
                     . " set_config('lock_timeout', ?, false)")
            ->execute([WAIT_CATALOGUE_MS . 'ms', WAIT_CATALOGUE_MS . 'ms']);
    }
    $version = db_version($db);
    if ($version !== SCHEMA_VERSION) {
        throw new DatabaseError("database: schema version $version, these scripts need "
                                . SCHEMA_VERSION . ' (run migrate.php)');
    }
    return $db;
}

function catalogue_db_driver(PDO $db): string
{
    return $db->getAttribute(PDO::ATTR_DRIVER_NAME);
}
