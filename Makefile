# Two entry points for people; the build itself is CMake (see CMakePresets.json).
.PHONY: run test check build clean

# Build and start the server on the demo working directory (port 9090, -v).
run: build
	cd demo && ../build/dev/pagora -v

build:
	cmake --preset dev
	cmake --build --preset dev

# The quick run while working: the dev build and its tests, but those
# labelled slow (the limits' real figures, the soak, the browser, the package).
check: build
	ctest --preset check

# Build and run every test, in the plain and in the sanitizer configuration.
test:
	cmake --workflow --preset dev
	cmake --workflow --preset asan

clean:
	rm -rf build
