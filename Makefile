# Top-level entry points. `make demo` and `make test` work on a fresh
# machine: both install what is missing first (scripts/setup.sh).
JOBS ?= $(shell nproc)
# The builds CMake runs are make processes below this one: no "Entering
# directory" lines from them.
MAKEFLAGS += --no-print-directory
B := build
CMAKE_WIN32 := cmake -S . -B $(B)/win32 -DCMAKE_TOOLCHAIN_FILE=cmake/i686-w64-mingw32.cmake -DCMAKE_BUILD_TYPE=Release
CMAKE_WIN64 := cmake -S . -B $(B)/win64 -DCMAKE_TOOLCHAIN_FILE=cmake/x86_64-w64-mingw32.cmake -DCMAKE_BUILD_TYPE=Release
CMAKE_NATIVE := cmake -S . -B $(B)/native -DCMAKE_BUILD_TYPE=Debug
CMAKE_FUZZ := cmake -S . -B $(B)/fuzz -DKOB_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang -DCMAKE_BUILD_TYPE=Debug

.PHONY: all setup build demo panel test stress bench dist clean

all: build

setup:
	@./scripts/setup.sh

build: setup
	@$(CMAKE_WIN32) >/dev/null
	@$(CMAKE_WIN64) -DKOB_WIN32_BIN=$(CURDIR)/$(B)/win32/bin >/dev/null
	@$(CMAKE_NATIVE) >/dev/null
	@$(CMAKE_FUZZ) >/dev/null
	@cmake --build $(B)/win32 -j$(JOBS)
	@cmake --build $(B)/win64 -j$(JOBS)
	@cmake --build $(B)/native -j$(JOBS)
	@cmake --build $(B)/fuzz -j$(JOBS)
	@printf 'subdirs("native")\nsubdirs("fuzz")\nsubdirs("win32")\nsubdirs("win64")\n' > $(B)/CTestTestfile.cmake

test: build
	@./scripts/with-wine.sh ctest --test-dir $(B) -j$(JOBS) --output-on-failure --timeout 600

# Only what the demo needs, quietly: the 32-bit DLL, the simulator, kobctl,
# and the panel in the same pass.
demo: setup
	@KOB_CONFIGURE_WIN32='$(CMAKE_WIN32)' JOBS=$(JOBS) ./scripts/demo.sh

# Only what the panel needs, quietly (the 32-bit DLL, the simulator,
# kobpanel), then the panel itself: ./kob panel.
panel: setup
	@KOB_CONFIGURE_WIN32='$(CMAKE_WIN32)' JOBS=$(JOBS) ./scripts/panel.sh

# In a Wine prefix of its own: see scripts/stress.sh.
stress: build
	@./scripts/stress.sh

bench: build
	@./scripts/with-wine.sh ./scripts/bench.sh

# The zip needs the two Windows trees' DLLs and import libraries, the
# simulator, both kobctl builds and the panel (the kob_dist target of each).
dist: setup
	@$(CMAKE_WIN32) >/dev/null
	@$(CMAKE_WIN64) -DKOB_WIN32_BIN=$(CURDIR)/$(B)/win32/bin >/dev/null
	@cmake --build $(B)/win32 -j$(JOBS) --target kob_dist
	@cmake --build $(B)/win64 -j$(JOBS) --target kob_dist
	@./scripts/dist.sh

clean:
	rm -rf $(B) dist
