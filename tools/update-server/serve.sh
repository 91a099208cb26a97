#!/bin/sh
# Starts and stops a private update server: nginx on 127.0.0.1:PORT in front of
# PHP-FPM running update.php, everything they write kept under DIR (serve.py).
#
#   serve.sh start DIR PORT [CATALOGUE]   (CATALOGUE defaults to ./catalogue)
#   serve.sh start DIR PORT --catalogue-database [--database DSN]
#                                         (the catalogue kept in the database)
#   serve.sh import DIR CATALOGUE [--database DSN] [--replace]
#                                         (a folder into the database, once)
#   serve.sh api-token FILE NAME read|write   (a token for the API, printed once)
#   serve.sh rotate DIR                   (nginx's logs moved aside, reopened)
#   serve.sh stop DIR
exec python3 "$(dirname "$0")/serve.py" "$@"
