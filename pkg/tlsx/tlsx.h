#pragma once

// TLS for the agent's two channels: the files (pem.h), a source that re-reads them (source.h),
// gRPC credentials over a source (credentials.h) and the watcher of their folders (watcher.h).
#include "pkg/tlsx/credentials.h"
#include "pkg/tlsx/pem.h"
#include "pkg/tlsx/source.h"
#include "pkg/tlsx/watcher.h"
