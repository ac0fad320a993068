# The two commands a person types: `make run` and `make test`. Both install what is
# missing first (Debian packages, llama.cpp, sqlite-vec), then build.
BUILD_DIR ?= build
JOBS ?= 2
DEPS_DIR ?= $(or $(XDG_CACHE_HOME),$(HOME)/.cache)/hollowmere-deps

.PHONY: deps configure build run test bench clean

deps:
	@HOLLOWMERE_DEPS=$(DEPS_DIR) scripts/setup-deps.sh

configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DHM_DEPS_DIR=$(DEPS_DIR) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	@exec ./$(BUILD_DIR)/hollowmere-backend

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

bench: build
	bench/run-all.sh $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR)
