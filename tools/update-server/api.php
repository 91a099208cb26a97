<?php
// The release pipeline's API: JSON over HTTP under /api/v1/.
//
// GET  /api/v1/entries                          the catalogue's entries and releases
// GET  /api/v1/rollouts                         the rollouts and their counts
// GET  /api/v1/reports[?prefix=&outcome=&since=&until=&page=]   run reports, paged
// GET  /api/v1/writes[?page=]                   the writes asked of the API, paged
// POST /api/v1/releases                         a release signed elsewhere (publish
//                                               --sign-release); with "rollout", a rollout
// POST /api/v1/rollouts/PREFIX/promote          the prefix's candidate becomes its entry
// POST /api/v1/rollouts/PREFIX/halt             the prefix's candidate is withdrawn
//
// Every request gives a token of the token file named at start
// (Authorization: Bearer TOKEN): a "read" token may read, a "write" token
// may also write. The file holds NAME:SCOPE:HASH lines, HASH the SHA-256 of
// the token in hexadecimal (serve.sh api-token makes both): a token is 256
// random bits, so a fast hash loses nothing to guessing, and a request costs
// one hash, not a slow one per line.
//
// The catalogue is changed by publish alone (its checks, its lock): run here
// with an argument array, never a shell; the catalogue in the database through
// publish --database, which refuses a change that another publish overtook
// (a 409, as for the catalogue's state). The server holds no private key; a
// signed catalogue takes only releases whose signatures verify with its
// public key. Every write is recorded with the token's name (api_writes).
// Errors are {"error": ..., "reason": ...} with their status.

require_once __DIR__ . '/firmware.php';
require_once __DIR__ . '/db.php';

const API_ROOT = '/api/v1/';
// A release file: the image (at most MAX_IMAGE_BYTES) in base64, a third
// larger, its values and signatures; nginx bounds the body to the same.
const MAX_BODY_BYTES = 300000;
// Rows on one page of reports or of writes.
const PAGE_ROWS = 100;
// How long publish may take, its wait for another publisher's lock included.
const PUBLISH_WAIT_S = 60;
// Scopes a token may have: reading, and reading and writing.
const SCOPES = ['read', 'write'];
// A token as given: printable ASCII, no longer than a token file's tokens.
const TOKEN_FORM = '/\ABearer ([\x21-\x7e]{1,200})\z/';
// publish's --database for the data source name in its environment.
const PUBLISH_DSN_FROM_ENVIRONMENT = 'env';
// publish's exit statuses: published, refused, usage, the catalogue's state,
// a signature that does not verify.
const PUBLISH_DONE = 0;
const PUBLISH_REFUSED = 1;
const PUBLISH_CONFLICT = 3;
const PUBLISH_BAD_SIGNATURE = 4;
// The run reports' outcomes (their exit statuses).
const REPORT_OUTCOMES = [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 129, 130];
// A time as the reports keep it; a time without milliseconds is taken too.
const API_TIME_FORM = '/\A\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3})?Z\z/';
// The status codes' short names, the "error" of an error's body.
const ERRORS = [400 => 'bad request', 401 => 'unauthorized', 403 => 'forbidden', 404 => 'not found',
                405 => 'method not allowed', 409 => 'conflict', 413 => 'too large',
                422 => 'refused', 500 => 'server error', 503 => 'unavailable'];

// The token's name once it is known, and the path asked, for a write's record.
$token = null;
$route = '';

function reply(int $status, array $body, array $headers = []): void
{
    http_response_code($status);
    header('Content-Type: application/json');
    header('Cache-Control: no-store');
    foreach ($headers as $header) {
        header($header);
    }
    echo json_encode($body, JSON_UNESCAPED_SLASHES | JSON_PRETTY_PRINT), "\n";
    exit;
}

function api_fail(int $status, string $reason, array $headers = []): void
{
    reply($status, ['error' => ERRORS[$status], 'reason' => $reason], $headers);
}

// The token's name and scope, or a 401 (403 when the server has no token file).
function authenticate(): array
{
    $file = $_SERVER['VMC_API_TOKENS'] ?? '';
    if (!is_string($file) || $file === '' || !is_readable($file)) {
        api_fail(403, 'the API is off: the server was started without --api-tokens');
    }
    $challenge = ['WWW-Authenticate: Bearer realm="VMC update server API"'];
    if (!preg_match(TOKEN_FORM, $_SERVER['HTTP_AUTHORIZATION'] ?? '', $m)) {
        api_fail(401, 'give a token: Authorization: Bearer TOKEN', $challenge);
    }
    $given = hash('sha256', $m[1]);
    $found = null;
    foreach (file($file, FILE_IGNORE_NEW_LINES) ?: [] as $line) {
        $parts = explode(':', trim($line));
        if (count($parts) === 3 && $parts[0] !== '' && $parts[0][0] !== '#'
            && in_array($parts[1], SCOPES, true) && strlen($parts[2]) === 64
            && hash_equals($parts[2], $given)) {
            $found ??= ['name' => $parts[0], 'scope' => $parts[1]];
        }
    }
    if ($found === null) {
        api_fail(401, 'not a token of this server',
                 ['WWW-Authenticate: Bearer realm="VMC update server API", error="invalid_token"']);
    }
    return $found;
}

// The catalogue (its folder, or the database's), or a 500.
function api_catalogue(): string
{
    $catalogue = $_SERVER['VMC_CATALOGUE'] ?? '';
    if (!is_string($catalogue) || $catalogue === ''
        || (!catalogue_in_database($catalogue)
            && (!is_dir($catalogue) || !is_readable($catalogue . '/index')))) {
        api_fail(500, 'no catalogue');
    }
    return $catalogue;
}

// The query's parameters, only those named, each a plain text.
function query_params(array $names): array
{
    foreach ($_GET as $key => $value) {
        if (!in_array($key, $names, true) || !is_string($value)) {
            api_fail(400, 'parameters: ' . ($names ? implode(', ', $names) . ' only' : 'none'));
        }
    }
    return $_GET;
}

function page_param(array $params): int
{
    $page = $params['page'] ?? '1';
    // A page number small enough that its offset is a plain integer.
    if (!preg_match('/\A[1-9][0-9]{0,8}\z/', $page)) {
        api_fail(400, 'page: a whole number from 1');
    }
    return (int) $page;
}

// One page of rows of $sql (ordered, without its LIMIT), and the next page's
// address when there are more.
function paged(PDO $db, string $sql, array $params, int $page, array $query): array
{
    $found = rows($db, $sql . ' LIMIT ' . (PAGE_ROWS + 1) . ' OFFSET ' . (($page - 1) * PAGE_ROWS),
                  $params);
    $next = null;
    if (count($found) > PAGE_ROWS) {
        array_pop($found);
        $next = strtok($_SERVER['REQUEST_URI'] ?? '', '?') . '?'
                . http_build_query(array_merge($query, ['page' => $page + 1]));
    }
    return [$found, $next];
}

// --- reading ---------------------------------------------------------------------

function get_entries(): void
{
    query_params([]);
    $catalogue = api_catalogue();
    $entries = [];
    foreach (catalogue_entries($catalogue) as $e) {
        if (isset($e['bad'])) {
            $entries[] = ['prefix' => $e['prefix'] === '' ? '*' : $e['prefix'], 'bad' => $e['bad']];
            continue;
        }
        $sane = preg_match('/\A[A-Za-z0-9][A-Za-z0-9._-]*\z/', $e['file']);
        $image = $sane ? catalogue_file($catalogue, $e['file']) : null;
        $rel = $sane ? catalogue_file($catalogue, release_file($e)) : null;
        $entries[] = ['prefix' => $e['prefix'] === '' ? '*' : $e['prefix'], 'file' => $e['file'],
                      'type' => $e['type'], 'version' => $e['ver'], 'desc' => $e['desc'],
                      'size' => $image === null ? null : strlen($image),
                      'sum' => $image === null ? null : md5(strtoupper(bin2hex($image))),
                      'signed' => $sane && catalogue_file($catalogue, $e['file'] . '.sig') !== null,
                      'release' => $rel !== null && preg_match('/\A([0-9]{1,19})\//', $rel, $m)
                                   ? (int) $m[1] : null];
    }
    // The highest release given per prefix (a halted candidate's counts): a
    // new release of the prefix must be above it.
    $releases = [];
    foreach (explode("\n", catalogue_file($catalogue, 'releases') ?? '') as $line) {
        $f = preg_split('/\s+/', trim($line));
        if (count($f) === 2 && $f[0] !== '' && $f[0][0] !== '#' && ctype_digit($f[1])) {
            $releases[$f[0]] = max((int) $f[1], $releases[$f[0]] ?? 0);
        }
    }
    reply(200, ['signed' => catalogue_file($catalogue, PUBLIC_KEY) !== null, 'entries' => $entries,
                'releases' => (object) $releases]);
}

function get_rollouts(): void
{
    query_params([]);
    $catalogue = api_catalogue();
    try {
        $rollouts = rollout_rows(db(), $catalogue, '');
    } catch (DatabaseError | PDOException $e) {
        database_error('api');
        error_log('api.php: ' . $e->getMessage());
        api_fail(503, 'the database is away; ask again later');
    }
    $shown = [];
    foreach ($rollouts as $r) {
        $shown[] = ['rollout' => $r['rollout'], 'prefix' => $r['prefix'], 'version' => $r['ver'],
                    'percent' => $r['percent'], 'state' => $r['state'],
                    'halt_failures' => $r['halt_failures'], 'halt_share' => $r['halt_share'],
                    'served' => $r['served'], 'successes' => $r['successes'],
                    'failures' => $r['failures']];
    }
    reply(200, ['rollouts' => $shown]);
}

function get_reports(): void
{
    $params = query_params(['prefix', 'outcome', 'since', 'until', 'page']);
    $where = ['1 = 1'];
    $values = [];
    $prefix = $params['prefix'] ?? '';
    if (!preg_match('/\A[0-9A-F]{0,' . ID_DIGITS . '}\z/', $prefix)) {
        api_fail(400, 'prefix: upper-case hexadecimal digits');
    }
    if ($prefix !== '') {
        // A range of the identities ("G" sorts after every hexadecimal digit).
        $where[] = 'vmc >= ? AND vmc < ?';
        array_push($values, $prefix, $prefix . 'G');
    }
    if (isset($params['outcome'])) {
        if (!ctype_digit($params['outcome'])
            || !in_array((int) $params['outcome'], REPORT_OUTCOMES, true)) {
            api_fail(400, 'outcome: one of the exit statuses');
        }
        $where[] = 'outcome = ?';
        $values[] = (int) $params['outcome'];
    }
    foreach (['since' => '>=', 'until' => '<'] as $name => $op) {
        if (!isset($params[$name])) {
            continue;
        }
        if (!preg_match(API_TIME_FORM, $params[$name], $m)
            || DateTimeImmutable::createFromFormat('Y-m-d\TH:i:s', substr($params[$name], 0, 19),
                                                   new DateTimeZone('UTC'))
               ?->format('Y-m-d\TH:i:s') !== substr($params[$name], 0, 19)) {
            api_fail(400, "$name: a time as YYYY-MM-DDTHH:MM:SS[.mmm]Z (UTC)");
        }
        $where[] = "received_at $op ?";
        $values[] = isset($m[1]) ? $params[$name] : substr($params[$name], 0, 19) . '.000Z';
    }
    $page = page_param($params);
    try {
        $db = db();
        [$found, $next] = paged($db, 'SELECT received_at, run_start, run_end, program,'
                                     . ' program_version, port, device, vmc, server, attempts,'
                                     . ' http_status, fw_type, fw_ver, fw_size, fw_sum, source,'
                                     . ' blocks, missed_acks, outcome, result, client, instance'
                                     . ' FROM reports WHERE ' . implode(' AND ', $where)
                                     . ' ORDER BY received_at DESC, digest DESC',
                                $values, $page, $params);
    } catch (DatabaseError | PDOException $e) {
        database_error('api');
        error_log('api.php: ' . $e->getMessage());
        api_fail(503, 'the database is away; ask again later');
    }
    $numbers = ['attempts', 'http_status', 'fw_size', 'blocks', 'missed_acks', 'outcome'];
    foreach ($found as &$row) {
        foreach ($numbers as $n) {
            $row[$n] = (int) $row[$n];
        }
    }
    unset($row);
    reply(200, ['page' => $page, 'reports' => $found, 'next' => $next]);
}

function get_writes(): void
{
    $params = query_params(['page']);
    $page = page_param($params);
    try {
        [$found, $next] = paged(db(), 'SELECT at, token, client, instance, method, route, status,'
                                      . ' result FROM api_writes ORDER BY id DESC',
                                [], $page, $params);
    } catch (DatabaseError | PDOException $e) {
        database_error('api');
        error_log('api.php: ' . $e->getMessage());
        api_fail(503, 'the database is away; ask again later');
    }
    foreach ($found as &$row) {
        $row['status'] = (int) $row['status'];
    }
    unset($row);
    reply(200, ['page' => $page, 'writes' => $found, 'next' => $next]);
}

// --- writing -----------------------------------------------------------------------

// Keeps the write's row: who asked (the token's name), when, what and how it
// ended. A write is done only when it can be recorded (the caller asked
// db() first); a row that the database refuses after the write is logged.
function record_write(int $status, string $result): void
{
    global $token, $route;
    try {
        db()->prepare('INSERT INTO api_writes (at, token, client, instance, method, route,'
                      . ' status, result) VALUES (?, ?, ?, ?, ?, ?, ?, ?)')
            ->execute([utc_now(), substr($token, 0, 64),
                       substr((string) ($_SERVER['REMOTE_ADDR'] ?? ''), 0, 45), server_instance(),
                       'POST', substr($route, 0, 200), $status, substr($result, 0, 500)]);
    } catch (DatabaseError | PDOException $e) {
        database_error('api');
        error_log("api.php: the write of $token ($route, $status: $result) not recorded: "
                  . $e->getMessage());
    }
}

// A write's answer, recorded first.
function write_reply(int $status, string $result, array $extra = []): void
{
    record_write($status, $result);
    if ($status >= 400) {
        api_fail($status, $result);
    }
    reply($status, ['result' => $result] + $extra);
}

// Runs publish on the catalogue with $args (an argument array: no shell);
// [exit status, its last line of output].
function run_publish(array $args): array
{
    $catalogue = api_catalogue();
    $env = ['PATH' => '/usr/local/bin:/usr/bin:/bin', 'LC_ALL' => 'C.UTF-8'];
    if (catalogue_in_database($catalogue)) {
        // The data source name goes in the environment: ps shows every
        // command line, and it may hold a password.
        $where = ['--database', PUBLISH_DSN_FROM_ENVIRONMENT];
        $env['VMC_DATABASE'] = (string) getenv('VMC_DATABASE');
    } else {
        $where = [$catalogue];
    }
    $command = array_merge(['python3', __DIR__ . '/publish'], $where, $args);
    $process = proc_open($command, [0 => ['file', '/dev/null', 'r'], 1 => ['pipe', 'w'],
                                    2 => ['pipe', 'w']], $pipes, '/', $env);
    if (!is_resource($process)) {
        return [-1, 'publish could not be started'];
    }
    $out = ['', ''];
    $deadline = microtime(true) + PUBLISH_WAIT_S;
    $open = [1 => $pipes[1], 2 => $pipes[2]];
    while ($open && microtime(true) < $deadline) {
        $read = array_values($open);
        $write = $except = null;
        if (stream_select($read, $write, $except, 1) === false) {
            break;
        }
        foreach ($read as $stream) {
            $fd = array_search($stream, $open, true);
            $chunk = fread($stream, 8192);
            if ($chunk === '' || $chunk === false) {
                fclose($stream);
                unset($open[$fd]);
            } else {
                $out[$fd - 1] .= $chunk;
            }
        }
    }
    if ($open) {
        proc_terminate($process, 9);
        foreach ($open as $stream) {
            fclose($stream);
        }
        proc_close($process);
        return [-1, 'publish took longer than ' . PUBLISH_WAIT_S . ' s'];
    }
    $status = proc_close($process);
    $text = trim($status === PUBLISH_DONE ? $out[0] : $out[1]);
    $last = $text === '' ? '' : substr($text, strrpos("\n" . $text, "\n"));
    return [$status, preg_replace('/\Apublish: (refused: )?/', '', $last)];
}

// The status a publish's end gives the client, and whether it is a success.
function publish_status(int $status, int $done): int
{
    return match ($status) {
        PUBLISH_DONE => $done,
        PUBLISH_REFUSED, PUBLISH_BAD_SIGNATURE => 422,
        PUBLISH_CONFLICT => 409,
        default => 500,
    };
}

// Whether nginx refused the request's body by its size (client_max_body_size,
// a little above MAX_BODY_BYTES) and passed the request on without it.
function body_refused_by_nginx(): bool
{
    return ($_SERVER['VMC_BODY_TOO_LARGE'] ?? '') === '1';
}

// The request's body as JSON: an object, or a 400 (413 past the bound).
function json_body(): object
{
    $length = $_SERVER['CONTENT_LENGTH'] ?? '';
    if ($length !== '' && (!ctype_digit($length) || (int) $length > MAX_BODY_BYTES)) {
        write_reply(413, 'a body of at most ' . MAX_BODY_BYTES . ' bytes');
    }
    $body = (string) file_get_contents('php://input', false, null, 0, MAX_BODY_BYTES + 1);
    if (strlen($body) > MAX_BODY_BYTES) {
        write_reply(413, 'a body of at most ' . MAX_BODY_BYTES . ' bytes');
    }
    try {
        $value = json_decode($body, false, 8, JSON_THROW_ON_ERROR);
    } catch (JsonException $e) {
        write_reply(400, 'malformed JSON: ' . $e->getMessage());
    }
    if (!is_object($value)) {
        write_reply(400, 'the body is a JSON object');
    }
    return $value;
}

function post_release(): void
{
    $release = json_body();
    // publish reads the release from a file of the workers' own.
    $folder = getenv('VMC_SPOOL');
    $file = is_string($folder) && $folder !== '' ? @tempnam($folder, 'api-release.') : false;
    if ($file === false || file_put_contents($file, json_encode($release)) === false) {
        if ($file !== false) {
            @unlink($file);
        }
        write_reply(500, 'the release could not be kept for publish');
    }
    try {
        [$status, $said] = run_publish(['--signed', $file]);
    } finally {
        @unlink($file);
    }
    write_reply(publish_status($status, 201), $said);
}

function post_rollout_end(string $prefix, string $end): void
{
    [$status, $said] = run_publish(['--prefix', $prefix, '--' . $end]);
    write_reply(publish_status($status, 200), $said);
}

// --- the routes ----------------------------------------------------------------------

$path = strtok($_SERVER['REQUEST_URI'] ?? '', '?');
$method = $_SERVER['REQUEST_METHOD'] ?? 'GET';
$asked = rawurldecode(substr($path, strlen(API_ROOT)));
$who = authenticate();

// Each route: its method, the function that answers it and its arguments.
$routes = [
    'entries' => ['GET', 'get_entries', []],
    'rollouts' => ['GET', 'get_rollouts', []],
    'reports' => ['GET', 'get_reports', []],
    'writes' => ['GET', 'get_writes', []],
    'releases' => ['POST', 'post_release', []],
];
$handler = null;
if (str_starts_with($path, API_ROOT) && isset($routes[$asked])) {
    $handler = $routes[$asked];
} elseif (str_starts_with($path, API_ROOT)
          && preg_match('#\Arollouts/(\*|[0-9A-F]{1,' . ID_DIGITS . '})/(promote|halt)\z#', $asked,
                        $m)) {
    $handler = ['POST', 'post_rollout_end', [$m[1], $m[2]]];
}
if ($handler === null) {
    api_fail(404, 'no such route: ' . $path);
}
[$allowed, $work, $arguments] = $handler;
if ($method !== $allowed && !($allowed === 'GET' && $method === 'HEAD')) {
    api_fail(405, $method . ' is not taken here: ' . $allowed, ['Allow: ' . $allowed]);
}
if ($allowed === 'POST') {
    $token = $who['name'];
    $route = $path;
    db_wait(WAIT_REPORT_MS);
    try {
        db();  // a write is done only when it can be recorded
    } catch (DatabaseError | PDOException $e) {
        database_error('api');
        error_log('api.php: ' . $e->getMessage());
        api_fail(503, 'the database is away (writes are recorded there): ask again later');
    }
    if ($who['scope'] !== 'write') {
        write_reply(403, 'the token ' . $who['name'] . ' may read only');
    }
    if (body_refused_by_nginx()) {
        write_reply(413, 'a body of at most ' . MAX_BODY_BYTES . ' bytes');
    }
} else {
    if (body_refused_by_nginx()) {
        api_fail(413, 'a body of at most ' . MAX_BODY_BYTES . ' bytes');
    }
    db_wait(WAIT_PAGE_MS);
}
$work(...$arguments);
