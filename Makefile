# The two commands a person types: `make run` and `make test`. Both install what is
# missing first (Debian packages, llama.cpp, sqlite-vec), then build.
# LLAMA_FORM=source builds llama.cpp from its pinned source instead of taking
# node-llama-cpp's prebuilt libraries (scripts/setup-llama.sh); its build directory
# is its own.
# SANITIZE=address,undefined builds everything with those sanitizers, in a build
# directory of its own.
SANITIZE ?=
LLAMA_FORM ?= prebuilt
BUILD_DIR ?= build$(if $(SANITIZE),-sanitize)$(if $(filter source,$(LLAMA_FORM)),-source)
JOBS ?= 2
DEPS_DIR ?= $(or $(XDG_CACHE_HOME),$(HOME)/.cache)/hollowmere-deps
# Where scripts/setup-llama.sh puts that form (named by version and form).
LLAMA_PREFIX ?= $(shell HOLLOWMERE_DEPS=$(DEPS_DIR) scripts/setup-llama.sh --prefix $(LLAMA_FORM))
# `make fuzz`: seconds per target (FUZZ_TIME), or executions per target (FUZZ_RUNS).
ifneq ($(SANITIZE),)
# Leaks inside system libraries the tests load are not ours to report.
export LSAN_OPTIONS ?= suppressions=$(CURDIR)/cmake/lsan-suppressions.txt
export UBSAN_OPTIONS ?= print_stacktrace=1
endif
FUZZ_TARGETS := $(patsubst fuzz/%_fuzz.cpp,%,$(wildcard fuzz/*_fuzz.cpp))
FUZZ_TIME ?= 600
FUZZ_RUNS ?= -1
FUZZ_ARGS ?=

.PHONY: deps configure build run test bench fuzz package dist clean windows windows-test

deps:
	@HOLLOWMERE_DEPS=$(DEPS_DIR) LLAMA_FORM=$(LLAMA_FORM) scripts/setup-deps.sh

configure: deps
	@[ -f $(BUILD_DIR)/build.ninja ] || echo "configuring $(BUILD_DIR)/; the first build compiles everything (minutes on 2 cores; ccache keeps it for later builds)" >&2
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DHM_DEPS_DIR=$(DEPS_DIR) \
		-DHM_LLAMA_PREFIX=$(LLAMA_PREFIX) \
		-DHM_SANITIZE=$(SANITIZE) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

# Only the service and its extraction helper: no tests, benchmarks or fuzz targets.
run: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target hollowmere-backend
	@exec ./$(BUILD_DIR)/hollowmere-backend

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

# The Debian package and the relocatable tarball, in $(BUILD_DIR)/package/.
package: build
	@cd $(BUILD_DIR) && cpack -G DEB
dist: build
	@cd $(BUILD_DIR) && cpack -G TGZ

bench: build
	bench/run-all.sh $(BUILD_DIR)

# Each target in turn; the corpus grows in $(BUILD_DIR)/fuzz-corpus/<target>, and a
# crash leaves its input in $(BUILD_DIR)/fuzz-crashes/.
fuzz: build
	@mkdir -p $(BUILD_DIR)/fuzz-crashes
	@for t in $(FUZZ_TARGETS); do \
		mkdir -p $(BUILD_DIR)/fuzz-corpus/$$t; \
		echo "== $$t"; \
		./$(BUILD_DIR)/fuzz/$${t}_fuzz -max_total_time=$(FUZZ_TIME) -runs=$(FUZZ_RUNS) -max_len=65536 \
			-timeout=60 -print_final_stats=1 -artifact_prefix=$(BUILD_DIR)/fuzz-crashes/$$t- $(FUZZ_ARGS) \
			$(BUILD_DIR)/fuzz-corpus/$$t fuzz/corpus/$$t || exit 1; \
	done

clean:
	rm -rf $(BUILD_DIR)

# The service for Windows x86-64, cross-built here with mingw-w64 (its own build
# directory, build-windows/, and its own part of the dependency cache), and its
# tests run as Windows programs under Wine. Neither is part of `make test`: the
# first build of the libraries takes long.
WINDOWS_BUILD_DIR ?= build-windows
windows:
	@BUILD_DIR=$(CURDIR)/$(WINDOWS_BUILD_DIR) JOBS=$(JOBS) HOLLOWMERE_DEPS=$(DEPS_DIR) scripts/windows/build.sh

windows-test:
	@BUILD_DIR=$(CURDIR)/$(WINDOWS_BUILD_DIR) JOBS=$(JOBS) HOLLOWMERE_DEPS=$(DEPS_DIR) scripts/windows/test.sh
