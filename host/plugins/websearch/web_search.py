"""Stand-in for the platform's web-search plugin: the two searches answer no results."""


async def parallel_search_unix(query, max_results=5):
    return []


async def parallel_search_windows(query, max_results=5):
    return []
