#!/usr/bin/env bash
# How many tests CTest runs at once: three a core, since the tests mostly wait on slaves, timeouts
# and pauses (the whole suite takes well under a minute of CPU over minutes of wall time).
echo $(($(nproc) * 3))
