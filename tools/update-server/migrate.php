<?php
// Brings the server's database to the schema these scripts need:
//
//   php migrate.php            (the database named by VMC_DATABASE)
//
// serve.sh runs it, as the workers' user, before PHP-FPM starts. Prints the
// versions it ran; exit status 0 done, 1 failed (nothing of the failed
// migration stays).

require_once __DIR__ . '/db.php';

if (PHP_SAPI !== 'cli') {
    http_response_code(404);
    exit;
}
try {
    $dsn = getenv('VMC_DATABASE');
    if (!is_string($dsn) || $dsn === '') {
        throw new DatabaseError('database: VMC_DATABASE not set');
    }
    $done = db_migrate(db_connect($dsn), __DIR__ . '/migrations');
    echo 'migrate: schema version ', SCHEMA_VERSION,
         $done ? ' (ran ' . implode(', ', $done) . ')' : ' (up to date)', "\n";
} catch (Throwable $e) {
    fwrite(STDERR, 'migrate: ' . $e->getMessage() . "\n");
    exit(1);
}
