// executor connection
