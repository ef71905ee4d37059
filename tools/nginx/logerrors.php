<?php
// Receives packsync's error reports: POST /logerrors.php, form-encoded, with the fields Name,
// Version, Log and Path. Each report is kept as one JSON file in the reports folder, named by the
// time it arrived and a random part, e.g. 20261219T160455Z-3f9c2a71b0d4.json:
//
//   {"received":"2026-12-19T16:04:55Z","Name":"...","Version":"...","Log":"...","Path":"..."}
//
// Nothing the sender writes reaches a file name, a shell or a page: the name is made here, the
// values are only ever JSON-encoded into the file, and the answer is a fixed text. Control bytes
// (all but tab and line feed, and the C1 controls) are dropped: the program sends none, and kept
// they would reach the terminal of whoever reads the report, each one stored as six bytes
// (\u001b). Every value is cut to its bound, bytes that are not UTF-8 become U+FFFD, a stored
// report never passes STORED_BYTES, and the whole request is bounded by nginx
// (client_max_body_size) before PHP sees it.
//
// The folder comes from nginx (fastcgi_param PACKSYNC_REPORTS); it must lie outside the web root
// and be writable by php-fpm's user (www-data on Debian), and by nobody who serves it. When the
// reports in it reach PACKSYNC_REPORTS_MAX_BYTES (100 MB unless nginx says otherwise), new ones
// are refused with a fixed 507 "full" until the host has read and moved some.

declare(strict_types=1);

// The most each field keeps, in bytes; a report's Log holds the error records of one run.
const FIELD_BYTES = ['Name' => 200, 'Version' => 50, 'Log' => 200000, 'Path' => 4096];
// The request as a whole; nginx refuses a larger one first.
const REQUEST_BYTES = 262144;
// One stored report at most, JSON and all.
const STORED_BYTES = 262144;
const FOLDER_BYTES = 100 * 1024 * 1024;
// and as many reports at most, however small: each request looks at every one
const FOLDER_REPORTS = 10000;

// C0 controls but tab and line feed, DEL, and the C1 controls as UTF-8 (U+0080 to U+009F, which
// some terminals take as escapes too). None of these bytes occurs inside another character's UTF-8.
function without_controls(string $value): string
{
    return (string)preg_replace('/[\x00-\x08\x0B-\x1F\x7F]|\xC2[\x80-\x9F]/', '', $value);
}

// Whether the reports kept reach either bound.
function folder_full(string $folder, int $most_bytes, int $most_reports): bool
{
    $files = glob($folder . '/*.json', GLOB_NOSORT) ?: [];
    if (count($files) >= $most_reports) {
        return true;
    }
    $total = 0;
    foreach ($files as $file) {
        $total += (int)@filesize($file);
    }
    return $total >= $most_bytes;
}

function answer(int $status, string $text): void
{
    http_response_code($status);
    header('Content-Type: text/plain; charset=utf-8');
    header('X-Content-Type-Options: nosniff');
    header('Cache-Control: no-store');
    echo $text, "\n";
}

function receive(): void
{
    if (($_SERVER['REQUEST_METHOD'] ?? '') !== 'POST') {
        header('Allow: POST');
        answer(405, 'POST only');
        return;
    }
    if ((int)($_SERVER['CONTENT_LENGTH'] ?? 0) > REQUEST_BYTES) {
        answer(413, 'too large');
        return;
    }
    $folder = (string)($_SERVER['PACKSYNC_REPORTS'] ?? '');
    if ($folder === '' || !is_dir($folder)) {
        error_log('logerrors.php: no reports folder (fastcgi_param PACKSYNC_REPORTS)');
        answer(500, 'not kept');
        return;
    }
    if (folder_full($folder, (int)($_SERVER['PACKSYNC_REPORTS_MAX_BYTES'] ?? FOLDER_BYTES),
                    (int)($_SERVER['PACKSYNC_REPORTS_MAX_COUNT'] ?? FOLDER_REPORTS))) {
        answer(507, 'full');
        return;
    }
    $now = time();
    $report = ['received' => gmdate('Y-m-d\TH:i:s\Z', $now)];
    foreach (FIELD_BYTES as $field => $bytes) {
        $value = $_POST[$field] ?? '';
        $report[$field] = is_string($value) ? substr(without_controls($value), 0, $bytes) : '';
    }
    // A byte that is not UTF-8 is stored as three, a quote as two: cut the log further until the
    // report fits.
    for (;;) {
        $json = json_encode($report, JSON_INVALID_UTF8_SUBSTITUTE | JSON_UNESCAPED_SLASHES | JSON_UNESCAPED_UNICODE);
        if ($json === false) {
            answer(500, 'not kept');
            return;
        }
        if (strlen($json) < STORED_BYTES) {
            break;
        }
        // in proportion, with room for the other fields: one more round at most, in practice
        $log = $report['Log'];
        $keep = min(strlen($log) - 1, intdiv(strlen($log) * (STORED_BYTES - 16384), strlen($json)));
        $report['Log'] = substr($log, 0, max(0, $keep));
    }
    // Written under a name no reader looks at, then renamed: a reader never sees half a report.
    $name = gmdate('Ymd\THis\Z', $now) . '-' . bin2hex(random_bytes(6));
    $part = $folder . '/.' . $name . '.part';
    if (file_put_contents($part, $json . "\n") === false || !rename($part, $folder . '/' . $name . '.json')) {
        @unlink($part);
        answer(500, 'not kept');
        return;
    }
    answer(200, 'OK');
}

receive();
