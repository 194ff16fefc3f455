# Thin wrappers over cmake/ctest. BUILD selects the build directory.
BUILD ?= build
TYPE  ?= Debug
JOBS  ?= $(shell nproc)

.PHONY: all deps configure build test bench run crds sanitize sanitize-address sanitize-thread clean

all: build

deps:
	@BUILD=$(BUILD) scripts/install-deps

$(BUILD)/build.ninja: | deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(TYPE)

configure: deps $(BUILD)/build.ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# Every bench program, then the first-sync table of our cache beside the
# peers (kubectl, and the JavaScript client when node and npm are present).
bench: deps
	cmake -S . -B $(BUILD)-bench -G Ninja -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD)-bench -j $(JOBS)
	@find $(BUILD)-bench/bench -type f -name '*_bench' -perm -u+x | sort | while read -r b; do echo "== $$b"; "$$b" || exit 1; done
	@if command -v node >/dev/null && command -v npm >/dev/null; then \
	  (cd bench/peers && npm ci --no-audit --no-fund --loglevel=error >/dev/null) || echo "npm ci failed in bench/peers"; \
	fi
	@echo "== $(BUILD)-bench/bench/table/sync_table"
	@$(BUILD)-bench/bench/table/sync_table --peers bench/peers

# Every test under AddressSanitizer with UndefinedBehaviorSanitizer
# ($(BUILD)-address), then under ThreadSanitizer ($(BUILD)-thread).
sanitize: sanitize-address sanitize-thread

sanitize-address sanitize-thread: sanitize-%: deps
	cmake -S . -B $(BUILD)-$* -G Ninja -DCMAKE_BUILD_TYPE=Debug -DMV_SANITIZE=$*
	cmake --build $(BUILD)-$* -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  TSAN_OPTIONS="second_deadlock_stack=1 suppressions=$(CURDIR)/scripts/tsan-suppressions.txt" ctest --test-dir $(BUILD)-$* --output-on-failure -j $(JOBS)

# The operator against a local in-memory cluster until Ctrl-C (scripts/run-local);
# ARGS go to the operator (make run ARGS="--zap-devel").
run: configure
	cmake --build $(BUILD) -j $(JOBS) --target maravels-operator kube-memcluster fake-tzl bxr-fake-gateway fake-collector
	@BUILD=$(BUILD) ARGS='$(ARGS)' exec scripts/run-local

# config/crd from the typed records of src/apis/pellix/v1alpha1 (a test fails when they drift).
crds: configure
	cmake --build $(BUILD) -j $(JOBS) --target crdgen
	$(BUILD)/src/apis/pellix/v1alpha1/crdgen/crdgen config/crd

clean:
	rm -rf $(BUILD) $(BUILD)-bench $(BUILD)-address $(BUILD)-thread
