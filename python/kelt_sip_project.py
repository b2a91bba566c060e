# SIP project factory shared by the nuv and zem modules: builds against the
# kit's own headers and libraries and places the built module where the kit's
# build tree expects it.
#
# CMake runs sip-build in a module's folder (python/nuv or python/zem) with:
#   --kelt-include-dirs DIRS   header folders, separated by os.pathsep
#   --kelt-library-dir DIR     folder holding the kit's shared libraries
#   --kelt-module-dir DIR      folder that receives the importable module and
#                              its .pyi stub
#   --kelt-install-rpath PATH  library search path of the installed module
#                              (relative to $ORIGIN); `cmake --install` keeps
#                              only this one
#   --kelt-sanitize LIST       sanitizers to build the module with (the kit's
#                              KELT_SANITIZE); none when not given
# The module gets an rpath relative to its own location, so it finds the
# libraries without LD_LIBRARY_PATH wherever the build tree is.

import os
import re
import shutil

import sipbuild.module
from sipbuild import Bindings, Option, Project, UserException

# Functions of SIP's runtime that AddressSanitizer leaves alone, each with the
# reason: the one report that is SIP's and not the kit's, exempted by name.
#  - add_lazy_container_attrs (sip_core.c, SIP 6.7): setting up a class that
#    has int instances (DigitalOutput, Multiplexer, CameraLinkIn in nuv) it
#    compares em_types[etd_scope] with the class for every enum of the module,
#    and etd_scope is -1 for the module-level enums: it reads the pointer in
#    front of the module's type table. The value is only compared, never
#    followed. ASan's suppression files cover only interceptors and ODR
#    reports, and GCC has no ignore list, so the function is marked
#    no_sanitize_address in the copy of the runtime that the module compiles.
_ASAN_EXEMPT_RUNTIME_FUNCTIONS = {'sip_core.c': ['add_lazy_container_attrs']}


class KeltSipBindings(Bindings):
    """Bindings whose copy of SIP's runtime keeps the functions of
    _ASAN_EXEMPT_RUNTIME_FUNCTIONS out of AddressSanitizer's checks when the
    module is built with it."""

    def generate(self):
        buildable = super().generate()
        if 'address' in (self.project.kelt_sanitize or '').split(','):
            for name, functions in _ASAN_EXEMPT_RUNTIME_FUNCTIONS.items():
                self._exempt(os.path.join(buildable.build_dir, name), functions)
        return buildable

    @staticmethod
    def _exempt(path, functions):
        with open(path) as f:
            source = f.read()
        for function in functions:
            # The attribute on the first declaration carries over to the
            # definition.
            declaration = re.compile(r'^static\s+\w+\s*\*?\s*' + function + r'\s*\(', re.MULTILINE)
            match = declaration.search(source)
            if match is None:
                raise UserException(f"{function} is not in {path}: see "
                                    "_ASAN_EXEMPT_RUNTIME_FUNCTIONS in kelt_sip_project.py")
            source = (source[:match.start()] + '__attribute__((no_sanitize_address)) ' +
                      source[match.start():])
        with open(path, 'w') as f:
            f.write(source)


class KeltSipProject(Project):
    """A standalone SIP project (runtime built into the module) wired to the
    kit's build tree."""

    def apply_nonuser_defaults(self, tool):
        if self.bindings_factory is None:
            self.bindings_factory = KeltSipBindings
        super().apply_nonuser_defaults(tool)

    def get_options(self):
        options = super().get_options()
        options.append(Option('kelt_include_dirs', tools=['build'],
                help="kit header folders, separated by os.pathsep",
                metavar="DIRS"))
        options.append(Option('kelt_library_dir', tools=['build'],
                help="folder of the kit's shared libraries", metavar="DIR"))
        options.append(Option('kelt_module_dir', tools=['build'],
                help="folder that receives the built module", metavar="DIR"))
        options.append(Option('kelt_install_rpath', tools=['build'],
                help="library search path of the installed module", metavar="PATH"))
        options.append(Option('kelt_sanitize', tools=['build'],
                help="sanitizers the kit is built with (address,undefined)", metavar="LIST"))
        return options

    def update(self, tool):
        super().update(tool)

        if tool == 'build' and not (self.kelt_library_dir and self.kelt_module_dir):
            raise UserException(
                    "--kelt-library-dir and --kelt-module-dir are required")

        include_dirs = [d for d in (self.kelt_include_dirs or '').split(os.pathsep) if d]
        library_dir = os.path.abspath(self.kelt_library_dir or '.')
        module_dir = os.path.abspath(self.kelt_module_dir or '.')

        # $ORIGIN keeps the module relocatable together with the libraries.
        rpath = os.path.join('$ORIGIN', os.path.relpath(library_dir, module_dir))
        if self.kelt_install_rpath:
            rpath += ':' + self.kelt_install_rpath

        # A sanitized kit gets a sanitized module, SIP's runtime included.
        sanitize = []
        if self.kelt_sanitize:
            sanitize = ['-fsanitize=' + self.kelt_sanitize, '-fno-omit-frame-pointer',
                        '-fno-sanitize-recover=all']

        for bindings in self.bindings.values():
            bindings.include_dirs.extend(os.path.abspath(d) for d in include_dirs)
            bindings.library_dirs.append(library_dir)
            bindings.extra_compile_args.extend(sanitize)
            bindings.extra_link_args.extend(sanitize)
            bindings.extra_link_args.append('-Wl,-rpath,' + rpath)

    def build(self):
        super().build()

        # sip-build leaves the module deep inside its build folder; hand the
        # module and its stub over to the build tree, replacing the old ones
        # atomically so that a running import never sees half a file.
        os.makedirs(self.kelt_module_dir, exist_ok=True)
        for buildable in self.buildables:
            for installable in buildable.installables:
                if installable.name not in ('module', 'pyi'):
                    continue
                for path in installable.files:
                    target = os.path.join(self.kelt_module_dir, os.path.basename(path))
                    partial = target + '.partial'
                    if installable.name == 'pyi':
                        with open(partial, 'w') as stub:
                            stub.write(self._standalone_stub(path))
                    else:
                        shutil.copy2(path, partial)
                    os.replace(partial, target)

    def _standalone_stub(self, path):
        """The generated stub names the runtime's types as members of a sip
        module; here the runtime lives in the module itself, so its own stub
        is folded in and the prefix dropped."""

        with open(path) as f:
            stub = f.read()
        stub = stub.replace('import sip\n', '')
        stub = re.sub(r'\bsip\.', '', stub)

        runtime_stub = os.path.join(os.path.dirname(sipbuild.module.__file__),
                'source', self.abi_version.split('.')[0], 'sip.pyi')
        with open(runtime_stub) as f:
            runtime = f.read()
        # Keep the runtime's declarations, not its licence header.
        runtime = runtime[runtime.index('from typing import'):]

        return stub + '\n\n# The SIP runtime built into this module.\n' + runtime
