<?php
// Reads a catalogue file as the server reads it, for publish, which checks
// each file it writes with this before the rename: a catalogue the server
// cannot read never goes out.
//
//   php check-catalogue.php index|rollouts|keys FILE
//
// Prints each line the server could not read ("line N: why") and exits 1
// when there is one; 2 for usage or a file it cannot read; 0 when all is read.

if (PHP_SAPI !== 'cli') {
    exit;
}
require_once __DIR__ . '/firmware.php';

[$kind, $file] = array_slice($argv, 1, 2) + [null, null];
if (!in_array($kind, ['index', 'rollouts', 'keys'], true) || $file === null || isset($argv[3])) {
    fwrite(STDERR, "usage: php check-catalogue.php index|rollouts|keys FILE\n");
    exit(2);
}
if (!is_file($file) || !is_readable($file)) {
    fwrite(STDERR, "check-catalogue: cannot read $file\n");
    exit(2);
}
if ($kind === 'keys') {
    read_keys($file, $bad);
} else {
    $kind === 'index' ? read_index($file, $bad) : read_rollouts($file, $bad);
}
foreach ($bad as $why) {
    echo $why, "\n";
}
exit($bad ? 1 : 0);
