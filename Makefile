# zemlo — `make run` serves ./workspace, `make test` runs every test. Both install what is missing.
BUILD ?= build
JOBS ?= $(shell nproc)
WORKSPACE ?= workspace
PORT ?= 5757

.PHONY: all deps configure build run test bench clean asan tsan fuzz fuzz-replay

all: build

deps:
	@bash scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	@mkdir -p $(WORKSPACE)/web
	@[ -e $(WORKSPACE)/web/index.html ] || printf '<!doctype html>\n<meta charset="utf-8">\n<title>zemlo</title>\n<p>zemlo está no ar. Coloque o front end em web/.</p>\n' > $(WORKSPACE)/web/index.html
	./$(BUILD)/zemlo -root $(WORKSPACE) -port $(PORT) -no-open

# Most tests wait on timers, sockets and child processes, so twice as many as cores run well.
test: build
	@cd $(BUILD) && ctest --output-on-failure -j $$(( $(JOBS) * 2 ))

bench: build
	@bash bench/run.sh $(BUILD)

# ---- Reliability: sanitizer builds and fuzzing (each in a build folder of its own) ----------
# Sanitizer reports of the test binaries fail their test; reports of the server processes that
# integration tests start land in <build>/sanitizer-logs, and any file there fails the run.
SAN_JOBS ?= $(JOBS)

asan: deps
	@bash scripts/sanitizers/run.sh asan $(SAN_JOBS)

tsan: deps
	@bash scripts/sanitizers/run.sh tsan $(SAN_JOBS)

# libFuzzer harnesses (fuzz/), built with Debian's clang-16 in build-fuzz/.
FUZZ_SECONDS ?= 60
fuzz: deps
	@bash fuzz/run.sh build-fuzz fuzz $(FUZZ_SECONDS)

# Every committed corpus once, under ASan and UBSan: a fast regression test.
fuzz-replay: deps
	@bash fuzz/run.sh build-fuzz replay

clean:
	rm -rf $(BUILD) build-asan build-tsan build-fuzz
