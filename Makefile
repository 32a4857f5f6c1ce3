# Top-level entry points. `make demo` and `make test` work on a fresh
# machine: both install what is missing first (scripts/setup.sh). The build
# trees are CMake presets (CMakePresets.json): build/ holds the four trees
# as one (the `all` preset, cmake/trees.cmake), and each tree has a preset
# of its own.
JOBS ?= $(shell nproc)
# Tests at once, each Wine test in a prefix of its own: one per CPU, at
# least 4 (the Wine tests spend most of their time waiting for time-outs)
# and at most 8 (more make the run no shorter, its longest test sets the
# length, and crowd the tests whose replies must come in time).
TEST_JOBS ?= $(shell n=$$(nproc); [ $$n -lt 4 ] && n=4; [ $$n -gt 8 ] && n=8; echo $$n)
# The builds CMake runs are make processes below this one: no "Entering
# directory" lines from them.
MAKEFLAGS += --no-print-directory
B := build
# Configures a tree through its preset once; later builds of the tree run
# CMake again by themselves when a CMakeLists.txt changes.
configure = test -f $(B)/$(1)/CMakeCache.txt || cmake --preset $(1) >/dev/null
# The test preset `all` (CMakePresets.json) runs build/'s tests with the
# output of a failing test, a 600 s limit, and the Wine prefixes of
# tests/wine-prefixes.json handed out by ctest, one to each Wine test.
CTEST_WINE = ./scripts/with-wine.sh --lazy ctest --preset all

.PHONY: all setup build check demo panel test stress bench dist clean

all: build

setup:
	@./scripts/setup.sh

build: setup
	@$(call configure,all)
	@KOB_JOBS=$(JOBS) cmake --build $(B) -j$(JOBS)

test: build
	@$(CTEST_WINE) -j$(TEST_JOBS)

# The inner loop: the native tree's build and tests, and one Wine test
# (every export through the real DLL against the recording server).
CHECK_WINE_TEST := wine.exports_test
check: setup
	@$(call configure,all)
	@$(call configure,native)
	@cmake --build $(B)/native -j$(JOBS)
	@$(call configure,win32)
	@cmake --build $(B)/win32 -j$(JOBS) --target exports_test desktop_anchor
	@$(CTEST_WINE) -j$(TEST_JOBS) -R '^native\.|^$(subst .,\.,$(CHECK_WINE_TEST))$$'

# Only what the demo needs, quietly: the 32-bit DLL, the simulator, kobctl,
# and the panel in the same pass.
demo: setup
	@KOB_CONFIGURE_WIN32='cmake --preset win32' JOBS=$(JOBS) ./scripts/demo.sh

# Only what the panel needs, quietly (the 32-bit DLL, the simulator,
# kobpanel), then the panel itself: ./kob panel.
panel: setup
	@KOB_CONFIGURE_WIN32='cmake --preset win32' JOBS=$(JOBS) ./scripts/panel.sh

# In a Wine prefix of its own: see scripts/stress.sh.
stress: build
	@./scripts/stress.sh

bench: build
	@./scripts/with-wine.sh ./scripts/bench.sh

# The zip needs the two Windows trees' DLLs and import libraries, the
# simulator, both kobctl builds and the panel (the kob_dist target of each).
dist: setup
	@$(call configure,win32)
	@$(call configure,win64)
	@cmake --build $(B)/win32 -j$(JOBS) --target kob_dist
	@cmake --build $(B)/win64 -j$(JOBS) --target kob_dist
	@./scripts/dist.sh

clean:
	rm -rf $(B) dist
