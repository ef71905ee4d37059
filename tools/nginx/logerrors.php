<?php
// Receives packsync's error reports: POST /logerrors.php, form-encoded, with the fields Name,
// Version, Log and Path. Each report is kept as one JSON file in the reports folder, named by the
// time it arrived and a random part, e.g. 20261219T160455Z-3f9c2a71b0d4.json:
//
//   {"received":"2026-12-19T16:04:55Z","Name":"...","Version":"...","Log":"...","Path":"..."}
//
// Nothing the sender writes reaches a file name, a shell or a page: the name is made here, the
// values are only ever JSON-encoded into the file, and the answer is a fixed text. Every value is
// cut to its bound, bytes that are not UTF-8 become U+FFFD, and the whole request is bounded by
// nginx (client_max_body_size) before PHP sees it.
//
// The folder comes from nginx (fastcgi_param PACKSYNC_REPORTS); it must lie outside the web root
// and be writable by php-fpm's user (www-data on Debian), and by nobody who serves it.

declare(strict_types=1);

// The most each field keeps, in bytes; a report's Log holds the error records of one run.
const FIELD_BYTES = ['Name' => 200, 'Version' => 50, 'Log' => 200000, 'Path' => 4096];
// The request as a whole; nginx refuses a larger one first.
const REQUEST_BYTES = 262144;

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
    $now = time();
    $report = ['received' => gmdate('Y-m-d\TH:i:s\Z', $now)];
    foreach (FIELD_BYTES as $field => $bytes) {
        $value = $_POST[$field] ?? '';
        $report[$field] = is_string($value) ? substr($value, 0, $bytes) : '';
    }
    $json = json_encode($report, JSON_INVALID_UTF8_SUBSTITUTE | JSON_UNESCAPED_SLASHES | JSON_UNESCAPED_UNICODE);
    if ($json === false) {
        answer(500, 'not kept');
        return;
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
