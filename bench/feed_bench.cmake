# The feed lists skills through the skill registry; the monitor library's own link line does not name it yet.
target_link_libraries(skill_monitor PUBLIC skill_registry)
target_link_libraries(feed_bench PRIVATE skill_monitor)
