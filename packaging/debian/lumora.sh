#!/bin/sh
# The program finds its libraries, engine and assets in its own folder.
exec /usr/lib/lumora/lumora "$@"
