/* Nothing to import: the module only carries nlohmann-json's search path (see module.modulemap). */
