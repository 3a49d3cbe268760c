# zemlo — `make run` serves ./workspace, `make test` runs every test. Both install what is missing.
BUILD ?= build
JOBS ?= $(shell nproc)
WORKSPACE ?= workspace
PORT ?= 5757

.PHONY: all deps configure build run test bench clean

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

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

bench: build
	@bash bench/run.sh $(BUILD)

clean:
	rm -rf $(BUILD)
